// eficompress, efidecompress and loadpcirom end to end: files compressed by the image's
// own compressor come back byte for byte through the platform's decompressor, and ROM
// files (real ones and hostile ones) are walked, loaded and refused as a user sees it.
#include <ShellCommandHarness.h>

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "CompressedFormatReader.h"

namespace {

using shell_test::ShellRun;
using Bytes = std::string;

const char kRealRom[] = "/usr/lib/ipxe/qemu/efi-e1000.rom";
const char kLegacyRom[] = "/usr/lib/ipxe/qemu/pxe-e1000.rom";

Bytes Slurp(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

uint16_t U16(const Bytes &B, size_t At) {
  return (uint16_t)((uint8_t)B[At] | (uint8_t)B[At + 1] << 8);
}
void Put16(Bytes &B, size_t At, uint16_t V) {
  B[At] = (char)V;
  B[At + 1] = (char)(V >> 8);
}

// One ROM image: the expansion-ROM header, a PCIR structure at 0x1C and the payload at
// 0x38, padded to whole 512-byte units.
Bytes RomImage(uint8_t CodeType, uint16_t Compression, const Bytes &Payload, bool Last) {
  size_t Units = (0x38 + Payload.size() + 511) / 512;
  Bytes B(Units * 512, '\0');
  Put16(B, 0, 0xAA55);
  Put16(B, 2, (uint16_t)Units);
  Put16(B, 4, 0x0EF1);
  Put16(B, 8, 11);
  Put16(B, 10, 0x8664);
  Put16(B, 12, Compression);
  Put16(B, 22, 0x38);
  Put16(B, 24, 0x1C);
  B.replace(0x1C, 4, "PCIR");
  Put16(B, 0x1C + 16, (uint16_t)Units);
  B[0x1C + 20] = (char)CodeType;
  B[0x1C + 21] = Last ? (char)0x80 : 0;
  B.replace(0x38, Payload.size(), Payload);
  return B;
}

// The UEFI driver image inside a ROM file (the first image with code type 3).
Bytes DriverOf(const Bytes &Rom) {
  for (size_t At = 0; At + 26 <= Rom.size();) {
    size_t Pcir = At + U16(Rom, At + 24);
    size_t Length = (size_t)U16(Rom, Pcir + 16) * 512;
    if ((uint8_t)Rom[Pcir + 20] == 3)
      return Rom.substr(At + U16(Rom, At + 22), (size_t)U16(Rom, At + 2) * 512 - U16(Rom, At + 22));
    if (Length == 0) break;
    At += Length;
  }
  return "";
}

class CompressTest : public shell_test::ShellCommandTest {};

TEST_P(CompressTest, RoundTripsACorpusByteForByte) {
  std::mt19937 Random(5);
  Bytes Noise(200000, '\0');
  for (char &C : Noise) C = (char)Random();
  std::string Text;
  for (int Line = 0; Line < 4000; Line++)
    Text += "line " + std::to_string(Line) + " of a text that repeats\r\n";
  // Ten megabytes that mix long repeats, text and noise, so blocks of every kind occur.
  Bytes Large;
  while (Large.size() < 10u << 20) Large += Text.substr(0, 3000) + Bytes(5000, 'z') + Noise.substr(0, 4000);
  Large.resize(10u << 20);
  std::vector<std::pair<std::string, Bytes>> Corpus = {
      {"one", "a"},   {"zeros", Bytes(70000, '\0')},           {"random", Noise},
      {"text", Text}, {"image", Slurp(GetParam().ShellImage)}, {"large", Large},
  };
  std::vector<std::string> Script;
  for (const auto &[Name, Data] : Corpus) {
    WriteFile(Name, Data);
    Script.push_back("eficompress " + Name + " " + Name + ".z");
    Script.push_back("efidecompress " + Name + ".z " + Name + ".out");
  }
  ShellRun Run = RunScript(Script);
  for (const auto &[Name, Data] : Corpus) {
    ASSERT_TRUE(Exists(Name + ".out")) << Name << "\n" << Run.Describe();
    EXPECT_TRUE(ReadFile(Name + ".out") == Data) << Name;
    Bytes Z = ReadFile(Name + ".z");
    ASSERT_GE(Z.size(), 8u);
    // The header: the bytes after it, then the original size.
    EXPECT_EQ((uint32_t)(uint8_t)Z[0] | (uint32_t)(uint8_t)Z[1] << 8 | (uint32_t)(uint8_t)Z[2] << 16 |
                  (uint32_t)(uint8_t)Z[3] << 24,
              Z.size() - 8)
        << Name;
    EXPECT_EQ((uint32_t)(uint8_t)Z[4] | (uint32_t)(uint8_t)Z[5] << 8 | (uint32_t)(uint8_t)Z[6] << 16 |
                  (uint32_t)(uint8_t)Z[7] << 24,
              Data.size())
        << Name;
  }
  EXPECT_LT(ReadFile("text.z").size(), Text.size() / 5);
  EXPECT_LT(ReadFile("zeros.z").size(), 100u);
  EXPECT_EQ(Run.LastError(), "0x0");
}

// Every stream eficompress writes is read back by a decoder written from the format's
// description (CompressedFormatReader.h), so a fault that the compressor and the
// platform's decompressor share cannot hide: repeats at every distance the window
// allows and just past it, runs longer than one match, every byte value, literals only,
// and enough codes for several blocks.
TEST_P(CompressTest, AnIndependentDecoderReadsEveryStream) {
  std::mt19937 Random(11);
  auto Noise = [&](size_t Size) {
    Bytes B(Size, '\0');
    for (char &C : B) C = (char)Random();
    return B;
  };
  Bytes AllValues;
  for (int Round = 0; Round < 40; Round++)
    for (int Value = 0; Value < 256; Value++) AllValues += (char)((Value * 7 + Round) & 0xFF);
  std::string Text;
  for (int Line = 0; Line < 3000; Line++)
    Text += "entry " + std::to_string(Line * 37 % 1000) + " = value\r\n";
  const Bytes Far = Noise(8190), Edge = Noise(8191), Beyond = Noise(8193);
  const std::vector<std::pair<std::string, Bytes>> Cases = {
      {"empty", ""},
      {"one", "a"},
      {"two", "ab"},
      {"run", Bytes(1000, 'a')},
      {"zeros", Bytes(300000, '\0')},
      {"values", AllValues},
      {"text", Text},
      {"far", Far + Far},  // the longest distance the window holds
      {"edge", Edge + Edge},
      {"beyond", Beyond + Beyond},  // too far back: literals
      {"noise", Noise(200000)},     // more codes than one block holds
      {"mixed", Text.substr(0, 5000) + Noise(3000) + Bytes(700, 'q') + Text.substr(100, 4000) + AllValues},
  };
  std::vector<std::string> Script;
  for (const auto &[Name, Data] : Cases) {
    WriteFile(Name, Data);
    Script.push_back("eficompress " + Name + " " + Name + ".z");
  }
  ShellRun Run = RunScript(Script);
  ASSERT_EQ(Run.ExitCode, 0) << Run.Describe();
  for (const auto &[Name, Data] : Cases) {
    ASSERT_TRUE(Exists(Name + ".z")) << Name << "\n" << Run.Describe();
    std::string Decoded, Error;
    EXPECT_TRUE(compressed_format::Decode(ReadFile(Name + ".z"), Decoded, Error)) << Name << ": " << Error;
    EXPECT_TRUE(Decoded == Data) << Name << ": " << Decoded.size() << " bytes decoded of " << Data.size();
  }
  EXPECT_EQ(Run.LastError(), "0x0");
}

TEST_P(CompressTest, SmallestStreamsAreExact) {
  WriteFile("empty", "");
  WriteFile("one", "a");
  ShellRun Run =
      RunScript({"eficompress empty empty.z", "eficompress one one.z", "efidecompress empty.z empty.out"});
  EXPECT_EQ(ReadFile("empty.z"), Bytes("\x08\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(ReadFile("one.z"), Bytes("\x08\0\0\0\x01\0\0\0\0\x01\0\0\x06\x10\0\0", 16));
  // A stream of original size 0 is what an empty file compresses to: it gives an empty file back.
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{}) << Run.Describe();
  EXPECT_TRUE(Exists("empty.out"));
  EXPECT_EQ(ReadFile("empty.out"), "");
  EXPECT_EQ(Run.LastError(), "0x0");
}

// A command that fails leaves no new file behind; an old output stays as it was.
TEST_P(CompressTest, FailedDecompressionLeavesNoFile) {
  // A sound header (4 bytes of data, 16 to come) over a block of size 0.
  WriteFile("bad.z", Bytes("\x04\0\0\0\x10\0\0\0\0\0\0\0", 12));
  WriteFile("old.out", "old");
  ShellRun Run = RunScript({"efidecompress bad.z new.out", "efidecompress bad.z old.out"});
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"Unable to decompress: Invalid Parameter."})
      << Run.Describe();
  EXPECT_FALSE(Exists("new.out"));
  EXPECT_EQ(ReadFile("old.out"), "old");
  EXPECT_EQ(Run.LastError(), "0x7");
}

TEST_P(CompressTest, OutputsAreCutToTheNewData) {
  WriteFile("small", "abc");
  WriteFile("small.z", Bytes(5000, 'x'));
  WriteFile("small.out", Bytes(7000, 'y'));
  RunScript({"eficompress small small.z", "efidecompress small.z small.out"});
  EXPECT_EQ(ReadFile("small.out"), "abc");
  EXPECT_LT(ReadFile("small.z").size(), 100u);
}

TEST_P(CompressTest, Refusals) {
  WriteFile("plain.txt", "this is no compressed stream");
  WriteFile("dir2/y", "");
  ShellRun Run = RunScript({
      "eficompress one",
      "eficompress a b c",
      "efidecompress nosuch out",
      "eficompress plain.txt dir2",
      "efidecompress plain.txt plain.out",
      "eficompress -x a b",
  });
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"eficompress: Too few arguments."});
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"eficompress: Too many arguments."});
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"efidecompress: File not found - 'nosuch'"});
  EXPECT_FALSE(Exists("out"));
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"eficompress: Directories are not permitted - 'dir2'"});
  EXPECT_EQ(Run.OutputOf(4),
            (std::vector<std::string>{
                "The file does not appear to be a compressed file.  Cannot continue. \"plain.txt\"",
                "Unable to decompress: Invalid Parameter."}));
  EXPECT_FALSE(Exists("plain.out"));
  EXPECT_EQ(Run.OutputOf(5), std::vector<std::string>{"eficompress: Unknown flag - '-x'"});
}

TEST_P(CompressTest, RealOptionRomsLoadTheirDriver) {
  if (access(kRealRom, R_OK) != 0 || access(kLegacyRom, R_OK) != 0)
    GTEST_SKIP()
        << "the option ROMs of the ipxe-qemu package are not installed (scripts/setup.sh installs them)";
  Bytes Rom = Slurp(kRealRom);
  WriteFile("efi.rom", Rom);
  WriteFile("pxe.rom", Slurp(kLegacyRom));
  WriteFile("driver.efi", DriverOf(Rom));
  ShellRun First = RunScript({"loadpcirom pxe.rom", "loadpcirom efi.rom", "eficompress driver.efi driver.z"},
                             {.HostArgs = {"--fixtures=all"}});
  EXPECT_EQ(First.OutputOf(0),
            (std::vector<std::string>{"loadpcirom: File 'FS0:\\pxe.rom' holds no UEFI driver image.",
                                      "Image 'FS0:\\pxe.rom' load result: Not Found"}));
  EXPECT_EQ(First.OutputOf(1), std::vector<std::string>{"Image 'FS0:\\efi.rom' load result: Success"});
  EXPECT_EQ(First.ExitCode, 0) << First.Describe();

  // The same driver compressed with our own compressor, in a ROM of its own after a
  // legacy image.
  WriteFile("packed.rom", RomImage(0, 0, "legacy", false) + RomImage(3, 1, ReadFile("driver.z"), true));
  ShellRun Second = RunScript({"loadpcirom -nc packed.rom"});
  EXPECT_EQ(Second.OutputOf(0), std::vector<std::string>{"Image 'FS0:\\packed.rom' load result: Success"})
      << Second.Describe();
  EXPECT_EQ(Second.LastError(), "0x0");
}

TEST_P(CompressTest, HostileRomsAreRefusedWithAMessage) {
  Bytes Image = RomImage(3, 0, "not a PE image", true);
  Bytes BadSignature = Image;
  BadSignature[0] = 0;
  Bytes PcirOutside = Image;
  Put16(PcirOutside, 24, 0x7FFC);
  Bytes NoPcir = Image;
  NoPcir[0x1C] = 'X';
  Bytes ZeroLength = RomImage(0, 0, "legacy", false);
  Put16(ZeroLength, 0x1C + 16, 0);
  Bytes ZeroInit = Image;
  Put16(ZeroInit, 2, 0);
  struct Case {
    const char *Name;
    Bytes Rom;
  } Cases[] = {{"short.rom", Bytes("\x55\xAA\x01\0", 4)},
               {"sig.rom", BadSignature},
               {"pcir.rom", PcirOutside},
               {"nopcir.rom", NoPcir},
               {"len0.rom", ZeroLength},
               {"init0.rom", ZeroInit}};
  std::vector<std::string> Script;
  for (const Case &C : Cases) {
    WriteFile(C.Name, C.Rom);
    Script.push_back(std::string("loadpcirom -nc ") + C.Name);
  }
  WriteFile("notpe.rom", Image);
  Script.push_back("loadpcirom -nc notpe.rom");
  Script.push_back("loadpcirom nosuch*.rom");
  ShellRun Run = RunScript(Script);
  for (size_t I = 0; I < std::size(Cases); I++) {
    std::string File = std::string("FS0:\\") + Cases[I].Name;
    std::vector<std::string> Out = Run.OutputOf(I);
    ASSERT_GE(Out.size(), 2u) << Cases[I].Name << "\n" << Run.Describe();
    EXPECT_EQ(Out.front(), "loadpcirom: File '" + File + "' Image 0 is corrupt.") << Cases[I].Name;
    EXPECT_EQ(Out.back(), "Image '" + File + "' load result: Not Found") << Cases[I].Name;
  }
  EXPECT_EQ(Run.OutputOf(std::size(Cases)),
            (std::vector<std::string>{"loadpcirom: File 'FS0:\\notpe.rom' Image 0 unable to load.",
                                      "Image 'FS0:\\notpe.rom' load result: Not Found"}));
  EXPECT_EQ(Run.OutputOf(std::size(Cases) + 1),
            std::vector<std::string>{"loadpcirom: Cannot open file - 'nosuch*.rom'"});
  EXPECT_EQ(Run.LastError(), "0xf");
  EXPECT_EQ(Run.ExitCode, 0) << Run.Describe();
}

SHELL_COMMAND_TEST_SUITE(CompressTest);

}  // namespace
