// The file-time conversion of ls: carries across minutes, hours, days, months and
// years, with February's length taken from the Gregorian leap-year rule.
#include <gtest/gtest.h>

#include <Uefi.h>

// From the level-2 library (Ls.cpp).
extern "C" VOID EFIAPI ConvertFileTimeToZone(EFI_TIME *Time, INT16 LocalTimeZone);

namespace {

struct ZoneCase {
  UINT16 Year;
  UINT8 Month, Day, Hour, Minute;
  INT16 FileZone, ViewZone;
  UINT16 WantYear;
  UINT8 WantMonth, WantDay, WantHour, WantMinute;
};

TEST(FileTimeZoneTest, ConvertsAcrossEveryCarry) {
  const ZoneCase Cases[] = {
      {2026, 1, 1, 10, 0, 0, 60, 2026, 1, 1, 9, 0},
      {2100, 3, 1, 0, 0, 0, 60, 2100, 2, 28, 23, 0},     // 2100 is not a leap year
      {2096, 3, 1, 0, 0, 0, 60, 2096, 2, 29, 23, 0},     // 2096 is
      {2000, 3, 1, 0, 0, 0, 60, 2000, 2, 29, 23, 0},     // divisible by 400
      {2026, 1, 1, 0, 30, 0, 60, 2025, 12, 31, 23, 30},  // back into the year before
      {2026, 8, 31, 23, 30, 0, -60, 2026, 9, 1, 0, 30},  // forward into the next month
      {2026, 12, 31, 23, 0, 0, -120, 2027, 1, 1, 1, 0},  // forward into the next year
      {2026, 5, 5, 5, 5, 30, 30, 2026, 5, 5, 5, 5},      // same zone: unchanged
  };
  for (const ZoneCase &C : Cases) {
    EFI_TIME Time{};
    Time.Year = C.Year;
    Time.Month = C.Month;
    Time.Day = C.Day;
    Time.Hour = C.Hour;
    Time.Minute = C.Minute;
    Time.TimeZone = C.FileZone;
    ConvertFileTimeToZone(&Time, C.ViewZone);
    EXPECT_EQ(Time.Year, C.WantYear) << C.Year << "-" << int(C.Month) << "-" << int(C.Day);
    EXPECT_EQ(Time.Month, C.WantMonth) << C.Year << "-" << int(C.Month) << "-" << int(C.Day);
    EXPECT_EQ(Time.Day, C.WantDay) << C.Year << "-" << int(C.Month) << "-" << int(C.Day);
    EXPECT_EQ(Time.Hour, C.WantHour) << C.Year << "-" << int(C.Month) << "-" << int(C.Day);
    EXPECT_EQ(Time.Minute, C.WantMinute) << C.Year << "-" << int(C.Month) << "-" << int(C.Day);
    EXPECT_EQ(Time.TimeZone, C.FileZone) << "the zone field is kept";
  }
}

}  // namespace
