// The file-time conversion of ls: moves a time to another time zone, carrying across
// minutes, hours, days, months and years with the Gregorian month lengths. A file of its
// own, without the library's other dependencies, so that its cases can be tested alone.
#include <Uefi.h>

extern "C" VOID EFIAPI ConvertFileTimeToZone(EFI_TIME *Time, INT16 LocalTimeZone);

namespace {

const UINT8 kMonthLength[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

BOOLEAN IsLeapYear(INTN Year) {
  return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

INTN LengthOfMonth(INTN Month, INTN Year) {
  if (Month == 2 && IsLeapYear(Year)) return 29;
  return kMonthLength[(Month - 1) % 12];
}

// Integer division rounding towards minus infinity.
INTN FloorDivide(INTN Value, INTN Divisor) {
  INTN Quotient = Value / Divisor;
  if (Value % Divisor != 0 && Value < 0) Quotient--;
  return Quotient;
}

}  // namespace

extern "C" VOID EFIAPI ConvertFileTimeToZone(EFI_TIME *Time, INT16 LocalTimeZone) {
  // A month outside 1..12 has no length to carry with; such a time is left as it is.
  if (Time == nullptr || Time->TimeZone == LocalTimeZone || Time->Month < 1 || Time->Month > 12) return;
  INTN Difference = (INTN)Time->TimeZone - LocalTimeZone;
  INTN Minutes = (INTN)Time->Minute + Difference;
  INTN CarriedHours = FloorDivide(Minutes, 60);
  Time->Minute = (UINT8)(Minutes - 60 * CarriedHours);
  INTN Hours = (INTN)Time->Hour + CarriedHours;
  INTN CarriedDays = FloorDivide(Hours, 24);
  Time->Hour = (UINT8)(Hours - 24 * CarriedDays);

  INTN Year = Time->Year;
  INTN Month = Time->Month;
  INTN Days = (INTN)Time->Day + CarriedDays;
  INTN CarriedMonths = 0;
  if (Days >= 1) {
    INTN Length = LengthOfMonth(Month, Year);
    CarriedMonths = (Days - 1) / Length;
    Days -= CarriedMonths * Length;
  } else {
    CarriedMonths = -1;
    Days += Month == 1 ? LengthOfMonth(12, Year - 1) : LengthOfMonth(Month - 1, Year);
  }
  Time->Day = (UINT8)Days;
  INTN Months = Month + CarriedMonths;
  INTN CarriedYears = (Months - 1) / 12;
  if (Months < 1) CarriedYears--;
  Time->Year = (UINT16)(Year + CarriedYears);
  Time->Month = (UINT8)(Months - 12 * CarriedYears);
}
