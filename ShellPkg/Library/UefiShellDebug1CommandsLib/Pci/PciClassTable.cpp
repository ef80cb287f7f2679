// The class-name tables of the pci command: base class, sub-class and programming
// interface, each level ended by a row without a text.
#include "PciInternal.h"

namespace {

// The interface table of a sub-class that defines no interfaces.
CONST PciClassNameEntry kNoInterfaces[] = {{0x00, u"", nullptr}, {0x00, nullptr, nullptr}};

// Second-level table for base class 0x00. Each of its rows needs a lower level for the interface
// lookup, and both share kNoInterfaces: 00/01/00 finds a row there, while 00/01/01 finds none and
// gets UNDEFINED as its interface.
CONST PciClassNameEntry kSubClasses00[] = {{0x00, u"All devices other than VGA", kNoInterfaces},
                                           {0x01, u"VGA-compatible devices", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// Third-level rows carry a null lower level because the lookup ends with the interface byte. The
// codes have gaps: 01/00/12 prints "Mass Storage Controller - SCSI - SCSI controller SOP using
// PQI", while 01/00/01 has no row and ends in UNDEFINED.
CONST PciClassNameEntry kInterfaces0100[] = {
    {0x00, u"SCSI controller", nullptr},
    {0x11, u"SCSI storage device SOP using PQI", nullptr},
    {0x12, u"SCSI controller SOP using PQI", nullptr},
    {0x13, u"SCSI storage device and controller SOP using PQI", nullptr},
    {0x21, u"SCSI storage device SOP using NVMe", nullptr},
    {0x00, nullptr, nullptr}};
// The codes are bit sums written out as rows: 0x01 is OM-primary, 0x02 PI-primary, 0x04
// OM-secondary, 0x08 PI-secondary and 0x80 Master. Two bits of the same channel merge into one
// OM/PI text, so 0x03 is OM/PI-primary and 0x0C is OM/PI-secondary. For example 0x8A is 0x80 +
// 0x08 + 0x02, "Master, PI-primary, PI-secondary". FindRow compares the whole byte and does not
// decode bits, so each combination needs its own row; 0x10 to 0x7F and 0x90 upwards match nothing.
CONST PciClassNameEntry kInterfaces0101[] = {{0x00, u"", nullptr},
                                             {0x01, u"OM-primary", nullptr},
                                             {0x02, u"PI-primary", nullptr},
                                             {0x03, u"OM/PI-primary", nullptr},
                                             {0x04, u"OM-secondary", nullptr},
                                             {0x05, u"OM-primary, OM-secondary", nullptr},
                                             {0x06, u"PI-primary, OM-secondary", nullptr},
                                             {0x07, u"OM/PI-primary, OM-secondary", nullptr},
                                             {0x08, u"PI-secondary", nullptr},
                                             {0x09, u"OM-primary, PI-secondary", nullptr},
                                             {0x0A, u"PI-primary, PI-secondary", nullptr},
                                             {0x0B, u"OM/PI-primary, PI-secondary", nullptr},
                                             {0x0C, u"OM/PI-secondary", nullptr},
                                             {0x0D, u"OM-primary, OM/PI-secondary", nullptr},
                                             {0x0E, u"PI-primary, OM/PI-secondary", nullptr},
                                             {0x0F, u"OM/PI-primary, OM/PI-secondary", nullptr},
                                             {0x80, u"Master", nullptr},
                                             {0x81, u"Master, OM-primary", nullptr},
                                             {0x82, u"Master, PI-primary", nullptr},
                                             {0x83, u"Master, OM/PI-primary", nullptr},
                                             {0x84, u"Master, OM-secondary", nullptr},
                                             {0x85, u"Master, OM-primary, OM-secondary", nullptr},
                                             {0x86, u"Master, PI-primary, OM-secondary", nullptr},
                                             {0x87, u"Master, OM/PI-primary, OM-secondary", nullptr},
                                             {0x88, u"Master, PI-secondary", nullptr},
                                             {0x89, u"Master, OM-primary, PI-secondary", nullptr},
                                             {0x8A, u"Master, PI-primary, PI-secondary", nullptr},
                                             {0x8B, u"Master, OM/PI-primary, PI-secondary", nullptr},
                                             {0x8C, u"Master, OM/PI-secondary", nullptr},
                                             {0x8D, u"Master, OM-primary, OM/PI-secondary", nullptr},
                                             {0x8E, u"Master, PI-primary, OM/PI-secondary", nullptr},
                                             {0x8F, u"Master, OM/PI-primary, OM/PI-secondary", nullptr},
                                             {0x00, nullptr, nullptr}};
// There is no row for interface 0x00 here, although the end row also has 0x00 in its code field.
// FindRow tests the text for null before it compares codes, so 01/05/00 stops at the end row and
// yields UNDEFINED rather than a match with a null text.
CONST PciClassNameEntry kInterfaces0105[] = {
    {0x20, u"Single stepping", nullptr}, {0x30, u"Continuous operation", nullptr}, {0x00, nullptr, nullptr}};
// A lookup of 01/06/01 passes the first row and returns the second, giving "Serial ATA controller
// - AHCI" after the base class text.
CONST PciClassNameEntry kInterfaces0106[] = {{0x00, u"", nullptr},
                                             {0x01, u"AHCI", nullptr},
                                             {0x02, u"Serial Storage Bus", nullptr},
                                             {0x00, nullptr, nullptr}};
// Interface 0x01 has a row of its own, so it is reported as Obsolete, whereas 0x02 and above come
// out as UNDEFINED.
CONST PciClassNameEntry kInterfaces0107[] = {
    {0x00, u"", nullptr}, {0x01, u"Obsolete", nullptr}, {0x00, nullptr, nullptr}};
// NVMHCI and NVM Express differ just in the interface byte, 0x01 against 0x02. Without
// IncludeInterface both print as "Mass Storage Controller - Non-volatile memory subsystem".
CONST PciClassNameEntry kInterfaces0108[] = {{0x00, u"", nullptr},
                                             {0x01, u"NVMHCI", nullptr},
                                             {0x02, u"NVM Express", nullptr},
                                             {0x00, nullptr, nullptr}};
// Reached through sub-class 0x09 of kSubClasses01; 01/09/01 ends in UFSHCI.
CONST PciClassNameEntry kInterfaces0109[] = {
    {0x00, u"", nullptr}, {0x01, u"UFSHCI", nullptr}, {0x00, nullptr, nullptr}};
// The lower-level pointers choose the interface table, so a pointer swapped between two rows would
// still compile and would give wrong interface names. The tables pointed to must be declared above
// this one, which is why interface tables come before their sub-class table.
CONST PciClassNameEntry kSubClasses01[] = {
    {0x00, u"SCSI", kInterfaces0100},
    {0x01, u"IDE controller", kInterfaces0101},
    {0x02, u"Floppy disk controller", kNoInterfaces},
    {0x03, u"IPI controller", kNoInterfaces},
    {0x04, u"RAID controller", kNoInterfaces},
    {0x05, u"ATA controller with ADMA interface", kInterfaces0105},
    {0x06, u"Serial ATA controller", kInterfaces0106},
    {0x07, u"Serial Attached SCSI (SAS) controller ", kInterfaces0107},
    {0x08, u"Non-volatile memory subsystem", kInterfaces0108},
    {0x09, u"Universal Flash Storage (UFS) controller ", kInterfaces0109},
    {0x80, u"Other mass storage controller", kNoInterfaces},
    {0x00, nullptr, nullptr}};

// The 0x80 row is an ordinary code and not a fallback. Sub-class 0x08 matches no row and prints
// "Network Controller - UNDEFINED", not "Other network controller".
CONST PciClassNameEntry kSubClasses02[] = {{0x00, u"Ethernet controller", kNoInterfaces},
                                           {0x01, u"Token ring controller", kNoInterfaces},
                                           {0x02, u"FDDI controller", kNoInterfaces},
                                           {0x03, u"ATM controller", kNoInterfaces},
                                           {0x04, u"ISDN controller", kNoInterfaces},
                                           {0x05, u"WorldFip controller", kNoInterfaces},
                                           {0x06, u"PICMG 2.14 Multi Computing", kNoInterfaces},
                                           {0x07, u"InfiniBand controller", kNoInterfaces},
                                           {0x80, u"Other network controller", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// Interface names for 03/00. With 0x01 the full line is "Display Controller - VGA/8514 controller
// - 8514 compatible".
CONST PciClassNameEntry kInterfaces0300[] = {
    {0x00, u"VGA compatible", nullptr}, {0x01, u"8514 compatible", nullptr}, {0x00, nullptr, nullptr}};
// Just sub-class 0x00 has interface names of its own. For 03/02/01 the sub-class still prints as
// "3D controller", but the interface prints as UNDEFINED, because kNoInterfaces has a row for 0x00
// alone.
CONST PciClassNameEntry kSubClasses03[] = {{0x00, u"VGA/8514 controller", kInterfaces0300},
                                           {0x01, u"XGA controller", kNoInterfaces},
                                           {0x02, u"3D controller", kNoInterfaces},
                                           {0x80, u"Other display controller", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// A miss on this level also removes the interface: for sub-class 0x04 Sub is null, so no interface
// table is searched and both texts become UNDEFINED.
CONST PciClassNameEntry kSubClasses04[] = {{0x00, u"Video device", kNoInterfaces},
                                           {0x01, u"Audio device", kNoInterfaces},
                                           {0x02, u"Computer Telephony device", kNoInterfaces},
                                           {0x03, u"Mixed mode device", kNoInterfaces},
                                           {0x80, u"Other multimedia device", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// Codes jump from 0x01 to 0x80. The jump is harmless to the lookup, which compares codes one row
// at a time and does not use them as array indexes.
CONST PciClassNameEntry kSubClasses05[] = {{0x00, u"RAM memory controller", kNoInterfaces},
                                           {0x01, u"Flash memory controller", kNoInterfaces},
                                           {0x80, u"Other memory controller", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// Interface 0x01 tells a subtractive decode bridge from other PCI/PCI bridges: 06/04/01 prints
// "Bridge Device - PCI/PCI bridge - Subtractive decode".
CONST PciClassNameEntry kInterfaces0604[] = {
    {0x00, u"", nullptr}, {0x01, u"Subtractive decode", nullptr}, {0x00, nullptr, nullptr}};
// The two values name which side of the bridge faces the host processor. A plain 0x00 has no row,
// so 06/09/00 prints UNDEFINED for the interface, while 06/09/40 finds the primary side text.
CONST PciClassNameEntry kInterfaces0609[] = {
    {0x40, u"Primary PCI bus side facing the system host processor", nullptr},
    {0x80, u"Secondary PCI bus side facing the system host processor", nullptr},
    {0x00, nullptr, nullptr}};
// Used by sub-class 0x0B. 06/0B/00 gives Custom and 06/0B/01 the portal text; 0x02 and above have
// no row.
CONST PciClassNameEntry kInterfaces060B[] = {
    {0x00, u"Custom", nullptr}, {0x01, u"ASI-SIG Defined Portal", nullptr}, {0x00, nullptr, nullptr}};
// Three rows lead to tables of their own, 0x04, 0x09 and 0x0B; the others share kNoInterfaces. A
// new interface table for another bridge takes effect once its row here points to it.
CONST PciClassNameEntry kSubClasses06[] = {{0x00, u"Host/PCI bridge", kNoInterfaces},
                                           {0x01, u"PCI/ISA bridge", kNoInterfaces},
                                           {0x02, u"PCI/EISA bridge", kNoInterfaces},
                                           {0x03, u"PCI/Micro Channel bridge", kNoInterfaces},
                                           {0x04, u"PCI/PCI bridge", kInterfaces0604},
                                           {0x05, u"PCI/PCMCIA bridge", kNoInterfaces},
                                           {0x06, u"NuBus bridge", kNoInterfaces},
                                           {0x07, u"CardBus bridge", kNoInterfaces},
                                           {0x08, u"RACEway bridge", kNoInterfaces},
                                           {0x09, u"Semi-transparent PCI-to-PCI bridge", kInterfaces0609},
                                           {0x0A, u"InfiniBand-to-PCI host bridge", kNoInterfaces},
                                           {0x0B, u"Advanced Switching to PCI host bridge", kInterfaces060B},
                                           {0x80, u"Other bridge type", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// Two rows share each source line, but they are still separate array elements searched from left
// to right. 07/00/02 passes the XT and 16450 rows and returns "16550-compatible".
CONST PciClassNameEntry kInterfaces0700[] = {
    {0x00, u"Generic XT-compatible", nullptr}, {0x01, u"16450-compatible", nullptr},
    {0x02, u"16550-compatible", nullptr},      {0x03, u"16650-compatible", nullptr},
    {0x04, u"16750-compatible", nullptr},      {0x05, u"16850-compatible", nullptr},
    {0x06, u"16950-compatible", nullptr},      {0x00, nullptr, nullptr}};
// The last real code is far from the others: 0xFE is the IEEE 1284 target, which the text itself
// sets apart from controllers. Values 0x04 to 0xFD have no row.
CONST PciClassNameEntry kInterfaces0701[] = {{0x00, u"", nullptr},
                                             {0x01, u"Bi-directional", nullptr},
                                             {0x02, u"ECP 1.X-compliant", nullptr},
                                             {0x03, u"IEEE 1284", nullptr},
                                             {0xFE, u"IEEE 1284 target (not a controller)", nullptr},
                                             {0x00, nullptr, nullptr}};
// These codes are shifted by one against kInterfaces0700: there 0x01 is 16450 and 0x02 is 16550 as
// well, but 0x00 is Generic and the list ends at 0x04, so 0x05 is a name for a serial controller
// and UNDEFINED for a modem.
CONST PciClassNameEntry kInterfaces0703[] = {{0x00, u"Generic", nullptr},
                                             {0x01, u"Hayes-compatible 16450", nullptr},
                                             {0x02, u"Hayes-compatible 16550", nullptr},
                                             {0x03, u"Hayes-compatible 16650", nullptr},
                                             {0x04, u"Hayes-compatible 16750", nullptr},
                                             {0x00, nullptr, nullptr}};
// The same interface byte means different things by sub-class: 0x03 is 16650 for a serial
// controller, IEEE 1284 for a parallel port and Hayes-compatible 16650 for a modem. That is why
// each of the three has its own table.
CONST PciClassNameEntry kSubClasses07[] = {{0x00, u"Serial controller", kInterfaces0700},
                                           {0x01, u"Parallel port", kInterfaces0701},
                                           {0x02, u"Multiport serial controller", kNoInterfaces},
                                           {0x03, u"Modem", kInterfaces0703},
                                           {0x04, u"GPIB (IEEE 488.1/2) controller", kNoInterfaces},
                                           {0x05, u"Smart Card", kNoInterfaces},
                                           {0x80, u"Other communication device", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// The first three codes follow the Generic, ISA, EISA pattern of the next tables, and the APIC
// kinds sit at 0x10 and 0x20. So 08/00/20 gives the IO(x) APIC text, while 08/00/03 gives
// UNDEFINED.
CONST PciClassNameEntry kInterfaces0800[] = {{0x00, u"Generic 8259", nullptr},
                                             {0x01, u"ISA", nullptr},
                                             {0x02, u"EISA", nullptr},
                                             {0x10, u"IO APIC", nullptr},
                                             {0x20, u"IO(x) APIC interrupt controller", nullptr},
                                             {0x00, nullptr, nullptr}};
// Kept separate from the PIC and timer tables because the Generic text names its own chip, here
// the 8237.
CONST PciClassNameEntry kInterfaces0801[] = {{0x00, u"Generic 8237", nullptr},
                                             {0x01, u"ISA", nullptr},
                                             {0x02, u"EISA", nullptr},
                                             {0x00, nullptr, nullptr}};
// Same codes as the DMA table, but 0x00 names the 8254, so 08/02/00 prints "Base System
// Peripherals - System timer - Generic 8254".
CONST PciClassNameEntry kInterfaces0802[] = {{0x00, u"Generic 8254", nullptr},
                                             {0x01, u"ISA", nullptr},
                                             {0x02, u"EISA", nullptr},
                                             {0x00, nullptr, nullptr}};
// Here the Generic text names no chip. The end row shares the source line with the data rows and
// must stay last, since FindRow would not see a row placed after it.
CONST PciClassNameEntry kInterfaces0803[] = {
    {0x00, u"Generic", nullptr}, {0x01, u"ISA", nullptr}, {0x02, u"EISA", nullptr}, {0x00, nullptr, nullptr}};
// Sub-classes 0x00 to 0x03 have interface tables; from 0x04 on, the rows share kNoInterfaces. For
// 08/06/00 the sub-class text is IOMMU.
CONST PciClassNameEntry kSubClasses08[] = {{0x00, u"PIC", kInterfaces0800},
                                           {0x01, u"DMA controller", kInterfaces0801},
                                           {0x02, u"System timer", kInterfaces0802},
                                           {0x03, u"RTC controller", kInterfaces0803},
                                           {0x04, u"Generic PCI Hot-Plug controller", kNoInterfaces},
                                           {0x05, u"SD Host controller", kNoInterfaces},
                                           {0x06, u"IOMMU", kNoInterfaces},
                                           {0x07, u"Root Complex Event Collector", kNoInterfaces},
                                           {0x80, u"Other system peripheral", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// Two codes have rows, 0x00 and 0x10. Any text pointer that is not null counts as a match, so a
// lookup of 0x10 returns its row and does not fall back to UNDEFINED.
CONST PciClassNameEntry kInterfaces0904[] = {
    {0x00, u"Generic", nullptr}, {0x10, u"", nullptr}, {0x00, nullptr, nullptr}};
// The gameport at 0x04 is the one input sub-class with named interfaces: 09/04/00 ends in Generic.
CONST PciClassNameEntry kSubClasses09[] = {{0x00, u"Keyboard controller", kNoInterfaces},
                                           {0x01, u"Digitizer (pen)", kNoInterfaces},
                                           {0x02, u"Mouse controller", kNoInterfaces},
                                           {0x03, u"Scanner controller", kNoInterfaces},
                                           {0x04, u"Gameport controller", kInterfaces0904},
                                           {0x80, u"Other input controller", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// With just 0x00 and 0x80 listed, sub-class 0x01 prints "Docking Stations - UNDEFINED".
CONST PciClassNameEntry kSubClasses0A[] = {{0x00, u"Generic docking station", kNoInterfaces},
                                           {0x80, u"Other type of docking station", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// The codes are sparse, with 0x00 to 0x02 for the x86 names and steps of 0x10 for the later ones.
// 0B/20 gives "Processors - PowerPC", while 0B/03 has no row.
CONST PciClassNameEntry kSubClasses0B[] = {{0x00, u"386", kNoInterfaces},
                                           {0x01, u"486", kNoInterfaces},
                                           {0x02, u"Pentium", kNoInterfaces},
                                           {0x10, u"Alpha", kNoInterfaces},
                                           {0x20, u"PowerPC", kNoInterfaces},
                                           {0x30, u"MIPS", kNoInterfaces},
                                           {0x40, u"Co-processor", kNoInterfaces},
                                           {0x80, u"Other processor", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// OpenHCI is interface 0x10, not 0x01, so 0C/00/01 is UNDEFINED and 0C/00/10 finds the 1394
// OpenHCI text.
CONST PciClassNameEntry kInterfaces0C00[] = {
    {0x00, u"", nullptr}, {0x10, u"Using 1394 OpenHCI spec", nullptr}, {0x00, nullptr, nullptr}};
// The host controller kinds step by 0x10: 0C/03/30 prints "Serial Bus Controllers - USB - xHCI".
// The rows 0x80 and 0xFE are exact codes too, so 0x40 prints UNDEFINED and not "No specific
// programming interface".
CONST PciClassNameEntry kInterfaces0C03[] = {{0x00, u"UHCI", nullptr},
                                             {0x10, u"OHCI", nullptr},
                                             {0x20, u"EHCI", nullptr},
                                             {0x30, u"xHCI", nullptr},
                                             {0x80, u"No specific programming interface", nullptr},
                                             {0xFE, u"(Not Host Controller)", nullptr},
                                             {0x00, nullptr, nullptr}};
// The three IPMI system interface styles take 0x00 to 0x02; 0C/07/01 ends in "Keyboard Controller
// Style".
CONST PciClassNameEntry kInterfaces0C07[] = {{0x00, u"SMIC", nullptr},
                                             {0x01, u"Keyboard Controller Style", nullptr},
                                             {0x02, u"Block Transfer", nullptr},
                                             {0x00, nullptr, nullptr}};
// Rows 0x00, 0x03 and 0x07 lead to tables of their own. Sub-class 0x05 does not, so for 0C/05 an
// interface byte other than 0x00 prints as UNDEFINED.
CONST PciClassNameEntry kSubClasses0C[] = {{0x00, u"IEEE 1394", kInterfaces0C00},
                                           {0x01, u"ACCESS.bus", kNoInterfaces},
                                           {0x02, u"SSA", kNoInterfaces},
                                           {0x03, u"USB", kInterfaces0C03},
                                           {0x04, u"Fibre Channel", kNoInterfaces},
                                           {0x05, u"System Management Bus", kNoInterfaces},
                                           {0x06, u"InfiniBand", kNoInterfaces},
                                           {0x07, u"IPMI", kInterfaces0C07},
                                           {0x08, u"SERCOS Interface Standard (IEC 61491)", kNoInterfaces},
                                           {0x09, u"CANbus", kNoInterfaces},
                                           {0x80, u"Other bus type", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// For sub-class 0x01 the device kind is told by the interface byte: 0x00 is consumer IR and 0x10
// is UWB radio. A caller that leaves out the interface loses that distinction.
CONST PciClassNameEntry kInterfaces0D01[] = {{0x00, u"Consumer IR controller", nullptr},
                                             {0x10, u"UWB Radio controller", nullptr},
                                             {0x00, nullptr, nullptr}};
// The 802.11a and 802.11b rows are separate sub-classes, 0x20 and 0x21, not interfaces of one.
// 0D/21 prints "Wireless Controllers - Ethernet (802.11b - 2.4 GHz)".
CONST PciClassNameEntry kSubClasses0D[] = {{0x00, u"iRDA compatible controller", kNoInterfaces},
                                           {0x01, u"", kInterfaces0D01},
                                           {0x10, u"RF controller", kNoInterfaces},
                                           {0x11, u"Bluetooth", kNoInterfaces},
                                           {0x12, u"Broadband", kNoInterfaces},
                                           {0x20, u"Ethernet (802.11a - 5 GHz)", kNoInterfaces},
                                           {0x21, u"Ethernet (802.11b - 2.4 GHz)", kNoInterfaces},
                                           {0x80, u"Other type of wireless controller", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// Both codes match a row, and 0x02 and above run to the end row. 0E/00/00 ends in the message FIFO
// text.
CONST PciClassNameEntry kInterfaces0E00[] = {
    {0x00, u"Message FIFO at offset 40h", nullptr}, {0x01, u"", nullptr}, {0x00, nullptr, nullptr}};
// One sub-class is known, but the end row is still required: without it, a lookup of sub-class
// 0x01 would read past the array.
CONST PciClassNameEntry kSubClasses0E[] = {{0x00, u"I2O Architecture", kInterfaces0E00},
                                           {0x00, nullptr, nullptr}};

// Codes start at 0x01 here, so 0F/00 has no name. The search reaches the end row, stops on its
// null text and prints "Satellite Communications Controllers - UNDEFINED".
CONST PciClassNameEntry kSubClasses0F[] = {{0x01, u"TV", kNoInterfaces},
                                           {0x02, u"Audio", kNoInterfaces},
                                           {0x03, u"Voice", kNoInterfaces},
                                           {0x04, u"Data", kNoInterfaces},
                                           {0x80, u"Other satellite communication controller", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// The codes 0x00, 0x01 and 0x80 are the ones with names; 10/01 prints "Encryption/Decryption
// Controllers - Entertainment Encrypt/Decrypt".
CONST PciClassNameEntry kSubClasses10[] = {{0x00, u"Network & computing Encrypt/Decrypt", kNoInterfaces},
                                           {0x01, u"Entertainment Encrypt/Decrypt", kNoInterfaces},
                                           {0x80, u"Other Encrypt/Decrypt", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// Lookup time does not matter here, but row order would if a code were repeated: FindRow returns
// the first match, so a second row with the same code could not be reached.
CONST PciClassNameEntry kSubClasses11[] = {
    {0x00, u"DPIO modules", kNoInterfaces},
    {0x01, u"Performance Counters", kNoInterfaces},
    {0x10, u"Communications synchronization plus time and frequency test/measurement ", kNoInterfaces},
    {0x20, u"Management card", kNoInterfaces},
    {0x80, u"Other DAQ & SP controllers", kNoInterfaces},
    {0x00, nullptr, nullptr}};

// Sub-class 0x00 is named; 12/01 keeps its base class text and prints UNDEFINED for the rest.
CONST PciClassNameEntry kSubClasses12[] = {{0x00, u"Processing Accelerator", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// Has the same shape as the table before it but needs its own text, because the sub-class name is
// printed beside the base class name.
CONST PciClassNameEntry kSubClasses13[] = {{0x00, u"Non-Essential Instrumentation Function", kNoInterfaces},
                                           {0x00, nullptr, nullptr}};

// Gives base class 0xFF a level to search, so 0x00 matches a row and other sub-classes print as
// UNDEFINED.
CONST PciClassNameEntry kSubClassesFF[] = {{0x00, u"", kNoInterfaces}, {0x00, nullptr, nullptr}};

}  // namespace

// Entry point of the lookup, kept outside the unnamed namespace because PrintPciClassName reads it
// from another source file. A const array has internal linkage in C++ unless an extern declaration
// comes first, so the header must be included above. Each row leads to the sub-class table for its
// code. A base class without a row, such as 0x14, leaves all three pointers null and prints
// "UNDEFINED - UNDEFINED". A new class needs a sub-class table declared above and a row before the
// end row.
CONST PciClassNameEntry mPciClassNames[] = {
    {0x00, u"Pre 2.0 device", kSubClasses00},
    {0x01, u"Mass Storage Controller", kSubClasses01},
    {0x02, u"Network Controller", kSubClasses02},
    {0x03, u"Display Controller", kSubClasses03},
    {0x04, u"Multimedia Device", kSubClasses04},
    {0x05, u"Memory Controller", kSubClasses05},
    {0x06, u"Bridge Device", kSubClasses06},
    {0x07, u"Simple Communications Controllers", kSubClasses07},
    {0x08, u"Base System Peripherals", kSubClasses08},
    {0x09, u"Input Devices", kSubClasses09},
    {0x0A, u"Docking Stations", kSubClasses0A},
    {0x0B, u"Processors", kSubClasses0B},
    {0x0C, u"Serial Bus Controllers", kSubClasses0C},
    {0x0D, u"Wireless Controllers", kSubClasses0D},
    {0x0E, u"Intelligent IO Controllers", kSubClasses0E},
    {0x0F, u"Satellite Communications Controllers", kSubClasses0F},
    {0x10, u"Encryption/Decryption Controllers", kSubClasses10},
    {0x11, u"Data Acquisition & Signal Processing Controllers", kSubClasses11},
    {0x12, u"Processing Accelerators", kSubClasses12},
    {0x13, u"Non-Essential Instrumentation", kSubClasses13},
    {0xFF, u"Device does not fit in any defined classes", kSubClassesFF},
    {0x00, nullptr, nullptr}};
