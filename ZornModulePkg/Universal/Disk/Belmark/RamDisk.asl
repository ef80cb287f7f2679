/*
 * The SSDT that comes with the RAM disk driver's NFIT: the NVDIMM root device, through
 * which the operating system finds the NFIT's ranges. The driver finds this table in its
 * own file by the OEM table ID "RamDisk ".
 */
DefinitionBlock ("RamDisk.aml", "SSDT", 2, "ZORN  ", "RamDisk ", 0x00001000)
{
    Scope (\_SB)
    {
        Device (NVDR)
        {
            Name (_HID, "ACPI0012")
            Method (_STA, 0, NotSerialized)
            {
                Return (0x0F)
            }
        }
    }
}
