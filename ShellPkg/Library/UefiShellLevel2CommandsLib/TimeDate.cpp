// date, time and timezone: show and set the platform clock. Each reads the clock with
// GetTime and writes it back whole with SetTime, so the fields a command does not set
// keep what was read. A value the calendar cannot hold is refused here, before SetTime,
// so the clock never sees it.
#include <Library/BaseLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "CommandSteps.h"
#include "TimeZones.h"

namespace {

// Implements three commands that share one pattern: parse the options, let ArgumentListScope hold
// the list, then show the clock or change it. Text to be set is first checked for its shape by
// IsDigitsWithSeparators, then copied, cut into fields by CutAt and turned into numbers by
// FieldNumber. Fields that may be missing are preset to impossible values, so IsRealMoment catches
// them along with bad dates. Zones are stored with the sign opposite to the one users type and
// see, and both parsers and ZoneTextOf do that conversion.
CONST CHAR16 kDate[] = u"date";
CONST CHAR16 kTime[] = u"time";
CONST CHAR16 kTimezone[] = u"timezone";
CONST CHAR16 kGetTimeName[] = u"gRT->GetTime";

const ShellOptionSpec kDateOptions[] = {{u"-sfo", OptionFlag}, {nullptr, OptionTableEnd}};
const ShellOptionSpec kTimeOptions[] = {
    {u"-d", OptionValue}, {u"-tz", OptionValue}, {nullptr, OptionTableEnd}};
const ShellOptionSpec kTimezoneOptions[] = {
    {u"-l", OptionFlag}, {u"-f", OptionFlag}, {u"-s", OptionTimeValue}, {nullptr, OptionTableEnd}};

// This value is 2047, which lies outside the limit below, so it cannot be mistaken for a zone in
// minutes. Code that treats a zone as a number has to test for it first.
constexpr INT16 kLocalZone = EFI_UNSPECIFIED_TIMEZONE;
// 24 hours in minutes; both -1440 and 1440 are accepted.
constexpr INT32 kZoneLimit = 1440;

BOOLEAN IsDecimalDigit(CHAR16 Char) {
  return Char >= u'0' && Char <= u'9';
}

// 2024 and 2000 are leap years, 1900 is not: a century counts only when 400 divides it.
BOOLEAN IsLeapYear(UINTN Year) {
  return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

// TRUE when the date and the time of day name a moment the calendar has.
BOOLEAN IsRealMoment(CONST EFI_TIME &Time) {
  // February has its common length here; the leap day is added when Days is computed.
  static const UINT8 kMonthLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes the table, where 0 or 13 would read outside it.
  // The same bounds refuse the presets 0xFFFF and 0xFF that stand for a missing field.
  if (Time.Year < 1900 || Time.Year > 9999 || Time.Month < 1 || Time.Month > 12 || Time.Day < 1) return FALSE;
  UINTN Days = kMonthLength[Time.Month - 1] + ((Time.Month == 2 && IsLeapYear(Time.Year)) ? 1 : 0);
  return Time.Day <= Days && Time.Hour < 24 && Time.Minute < 60 && Time.Second < 60;
}

// The number at Text, ended by its NUL (the caller cuts the field out first).
UINTN FieldNumber(CONST CHAR16 *Text) {
  // An all-ones answer cut to UINT8 is 0xFF, which is out of range for a month, day, hour, minute
  // or second, so IsRealMoment refuses it without a separate test.
  return TextToUnsignedOrAllOnes(Text);
}

// Cuts Text at the first Separator and answers the text after it, or null when there
// is no separator.
CHAR16 *CutAt(CHAR16 *Text, CHAR16 Separator) {
  // Writes into Text, so callers pass a copy and never the argument itself. "12/25/2024" becomes
  // "12" and the answer is "25/2024".
  for (; *Text != 0; Text++) {
    if (*Text == Separator) {
      *Text = 0;
      // When the separator is the last character this is an empty text, not null, which is why
      // callers test for both.
      return Text + 1;
    }
  }
  return nullptr;
}

// The caller owns the copy and must treat null as a failure; the users here keep it in a
// PoolBuffer, which frees it on return.
CHAR16 *CopyText(CONST CHAR16 *Text) {
  UINTN Size = 0;
  CHAR16 *Copy = nullptr;
  return AppendGrowString(&Copy, &Size, Text, 0);
}

// Prints the failure itself. A caller that adds its own message afterwards therefore shows two
// lines.
BOOLEAN ReadClock(CONST CHAR16 *Command, EFI_TIME *Time) {
  EFI_STATUS Status = gRT->GetTime(Time, nullptr);
  if (EFI_ERROR(Status)) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_UEFI_FUNCTION, mLevel2HiiHandle, Command, kGetTimeName, Status);
    return FALSE;
  }
  return TRUE;
}

// Sign, hours and minutes of local time against UTC for a zone in minutes (local time
// is UTC minus the zone): -330 is "+05:30", 300 is "-05:00".
struct ZoneText {
  CONST CHAR16 *Sign;
  UINTN Hours;
  UINTN Minutes;
};
ZoneText ZoneTextOf(INT16 Zone) {
  // The zone is widened to INT32 before it is negated, so the lowest INT16 has a magnitude too.
  // -345 gives 345, that is 5 hours and 45 minutes.
  UINTN Magnitude = (UINTN)(Zone < 0 ? -(INT32)Zone : (INT32)Zone);
  return {Zone <= 0 ? u"+" : u"-", Magnitude / 60, Magnitude % 60};
}

VOID PrintTimeOfDay(CONST EFI_TIME &Time) {
  // Has to come before ZoneTextOf, which would turn 2047 into "-34:07".
  if (Time.TimeZone == kLocalZone) {
    PrintHiiMessage(-1, -1, nullptr, STR_TIME_FORMAT_LOCAL, mLevel2HiiHandle, (UINTN)Time.Hour,
                    (UINTN)Time.Minute, (UINTN)Time.Second);
    return;
  }
  ZoneText Zone = ZoneTextOf(Time.TimeZone);
  PrintHiiMessage(-1, -1, nullptr, STR_TIME_FORMAT, mLevel2HiiHandle, (UINTN)Time.Hour, (UINTN)Time.Minute,
                  (UINTN)Time.Second, Zone.Sign, Zone.Hours, Zone.Minutes);
}

}  // namespace

// TRUE when Text (after one leading "-" when AllowMinus is set) starts with a decimal
// digit, holds only digits and Separator, and holds MinSeparators to MaxSeparators of it.
BOOLEAN IsDigitsWithSeparators(CONST CHAR16 *Text, CHAR16 Separator, UINTN MinSeparators, UINTN MaxSeparators,
                               BOOLEAN AllowMinus) {
  if (Text == nullptr) return FALSE;
  if (AllowMinus && *Text == u'-') Text++;
  // Refuses an empty text, a lone "-" and a leading separator.
  if (!IsDecimalDigit(*Text)) return FALSE;
  UINTN Separators = 0;
  // Separators may stand side by side: "12//2024" passes with two of them. The empty field is left
  // for the code that cuts the text to refuse.
  for (; *Text != 0; Text++) {
    if (*Text == Separator) {
      Separators++;
    } else if (!IsDecimalDigit(*Text)) {
      return FALSE;
    }
  }
  return Separators >= MinSeparators && Separators <= MaxSeparators;
}

//
// date
//

namespace {

// Sets the date from "mm/dd/[yy]yy". FALSE when the text names no real date or the
// clock refuses it.
BOOLEAN SetDateFromText(CONST CHAR16 *Text, EFI_TIME Time) {
  // Time arrives by value, so the caller's record stays as read whatever happens here.
  PoolBuffer<CHAR16> Copy(CopyText(Text));
  if (!Copy) return FALSE;
  // Presets that IsRealMoment refuses. In "12//2024" the day is never assigned, stays 0xFF and
  // fails there, instead of silently keeping the day read from the clock.
  Time.Year = 0xFFFF;
  Time.Month = 0xFF;
  Time.Day = 0xFF;
  // Both cuts come before any number is read, since FieldNumber needs its field to end in a NUL.
  CHAR16 *DayText = CutAt(Copy.Get(), u'/');
  CHAR16 *YearText = DayText != nullptr ? CutAt(DayText, u'/') : nullptr;
  Time.Month = (UINT8)FieldNumber(Copy.Get());
  if (DayText != nullptr && *DayText != 0) Time.Day = (UINT8)FieldNumber(DayText);
  if (YearText != nullptr && *YearText != 0) {
    UINTN Year = FieldNumber(YearText);
    Time.Year = (UINT16)Year;
    if (Year == MAX_UINTN) Time.Year = 0xFFFF;
  }
  // Short years are spread over two centuries: "24" becomes 2024 and "97" becomes 2097, but "98"
  // becomes 1998. A year such as 100 is left alone and then refused for being below 1900.
  if (Time.Year <= 97) {
    Time.Year = (UINT16)(Time.Year + 2000);
  } else if (Time.Year <= 99) {
    Time.Year = (UINT16)(Time.Year + 1900);
  }
  // The time of day is still the one read from the clock, and it has to be valid as well.
  if (!IsRealMoment(Time)) return FALSE;
  return !EFI_ERROR(gRT->SetTime(&Time));
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandDate(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *List = nullptr;
  SHELL_STATUS Status = StartLevel2Command(kDate, kDateOptions, FALSE, &List);
  if (Status != SHELL_SUCCESS) return Status;
  ArgumentListScope ListScope(List);

  if (PositionalArgument(List, 2) != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_MANY, mLevel2HiiHandle, kDate);
    return SHELL_INVALID_PARAMETER;
  }
  CONST CHAR16 *DateText = PositionalArgument(List, 1);
  EFI_TIME Time = {};
  if (DateText == nullptr) {
    if (!ReadClock(kDate, &Time)) return SHELL_DEVICE_ERROR;
    // -sfo matters only when showing. Its line puts the day before the month, while the plain
    // format puts the month first.
    if (OptionIsPresent(List, u"-sfo")) {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_SFO_HEADER, mLevel2HiiHandle, kDate);
      PrintHiiMessage(-1, -1, nullptr, STR_DATE_SFO_FORMAT, mLevel2HiiHandle, (UINTN)Time.Day,
                      (UINTN)Time.Month, (UINTN)Time.Year);
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_DATE_FORMAT, mLevel2HiiHandle, (UINTN)Time.Month, (UINTN)Time.Day,
                      (UINTN)Time.Year);
    }
    return SHELL_SUCCESS;
  }
  // The order matters: a malformed text is refused before the clock is touched, and the clock must
  // be read before SetDateFromText, which keeps the time, zone and daylight from that record. A
  // failure at any step ends in the same message and status.
  if (!IsDigitsWithSeparators(DateText, u'/', 2, 2, FALSE) || !ReadClock(kDate, &Time) ||
      !SetDateFromText(DateText, Time)) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_INVALID_ARG, mLevel2HiiHandle, kDate, DateText);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

//
// time
//

namespace {

// The zone that "-tz" asks for, or FALSE when it is out of range. The value is local
// time against UTC in minutes; the stored zone is its negation.
BOOLEAN ZoneFromText(CONST CHAR16 *Text, INT16 *Zone) {
  // Needed before mCollation is used. If there is still no collation, "_local" is not recognised
  // and falls through to the number path.
  PickUnicodeCollation();
  if (mCollation != nullptr && mCollation->StriColl(mCollation, (CHAR16 *)Text, (CHAR16 *)u"_local") == 0) {
    *Zone = kLocalZone;
    return TRUE;
  }
  BOOLEAN Minus = *Text == u'-';
  if (*Text == u'-' || *Text == u'+') Text++;
  UINTN Number = FieldNumber(Text);
  if (Number == MAX_UINTN) return FALSE;
  INT32 Magnitude = (INT32)(UINT16)Number;
  // Typing 2047 asks for local time too, with or without a sign. It is tested before the limit,
  // which would refuse it.
  if (Magnitude == kLocalZone) {
    *Zone = kLocalZone;
    return TRUE;
  }
  // The sign flips on the way in: "330" is stored as -330 and "-300" as 300. *Zone is written only
  // on success, so a refused text leaves the caller's value alone.
  INT32 Value = Minus ? Magnitude : -Magnitude;
  if (Value < -kZoneLimit || Value > kZoneLimit) return FALSE;
  *Zone = (INT16)Value;
  return TRUE;
}

// The daylight byte that "-d" asks for: 0, 1 or 3 (in daylight saving without
// adjusting, 2, is refused).
BOOLEAN DaylightFromText(CONST CHAR16 *Text, UINT8 *Daylight) {
  if (*Text == u'-') return FALSE;
  UINT8 Value = (UINT8)FieldNumber(Text);
  // The accepted values are 0, the adjust bit alone, and both bits together. An all-ones number
  // becomes 255 and is refused here.
  if (Value != 0 && Value != EFI_TIME_ADJUST_DAYLIGHT &&
      Value != (EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT))
    return FALSE;
  *Daylight = Value;
  return TRUE;
}

VOID ShowDaylight(UINT8 Daylight) {
  static const EFI_STRING_ID kDaylightLines[] = {STR_TIME_DST0, STR_TIME_DST1, STR_TIME_DST2, STR_TIME_DST3};
  // The byte comes from the clock and may hold other values, so it is checked before it indexes
  // the four lines.
  if (Daylight < ARRAY_SIZE(kDaylightLines)) {
    PrintHiiMessage(-1, -1, nullptr, kDaylightLines[Daylight], mLevel2HiiHandle);
  } else {
    PrintHiiMessage(-1, -1, nullptr, STR_TIME_BAD_VALUE, mLevel2HiiHandle, kTime, kGetTimeName,
                    u"TheTime.Daylight", (UINTN)Daylight);
  }
}

// Applies "hh:mm[:ss]" to Time. FALSE when no real time of day results.
BOOLEAN ApplyTimeOfDay(CONST CHAR16 *Text, EFI_TIME *Time) {
  PoolBuffer<CHAR16> Copy(CopyText(Text));
  if (!Copy) return FALSE;
  // Hour and minute have no default: "10:" leaves the minute at 0xFF and is refused. *Time is
  // changed even when the answer is FALSE, so it must not be written to the clock then.
  Time->Hour = 0xFF;
  Time->Minute = 0xFF;
  CHAR16 *MinuteText = CutAt(Copy.Get(), u':');
  CHAR16 *SecondText = MinuteText != nullptr ? CutAt(MinuteText, u':') : nullptr;
  Time->Hour = (UINT8)FieldNumber(Copy.Get());
  if (MinuteText != nullptr && *MinuteText != 0) Time->Minute = (UINT8)FieldNumber(MinuteText);
  // Missing seconds become 0 rather than the seconds read from the clock, so "10:30" sets
  // 10:30:00.
  Time->Second = (SecondText != nullptr && *SecondText != 0) ? (UINT8)FieldNumber(SecondText) : 0;
  return IsRealMoment(*Time);
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandTime(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *List = nullptr;
  SHELL_STATUS Status = StartLevel2Command(kTime, kTimeOptions, TRUE, &List);
  if (Status != SHELL_SUCCESS) return Status;
  ArgumentListScope ListScope(List);

  EFI_TIME Time = {};
  // Read before the arguments are counted, so a failing clock is reported ahead of a usage error.
  // The values also serve as defaults for the zone and daylight below.
  if (!ReadClock(kTime, &Time)) return SHELL_DEVICE_ERROR;
  if (PositionalArgument(List, 2) != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_MANY, mLevel2HiiHandle, kTime);
    return SHELL_INVALID_PARAMETER;
  }
  CONST CHAR16 *TimeText = PositionalArgument(List, 1);
  // Presence and value are asked for separately because -d without a value is a request to show,
  // not an error.
  BOOLEAN DaylightGiven = OptionIsPresent(List, u"-d");
  CONST CHAR16 *DaylightText = OptionValueText(List, u"-d");
  BOOLEAN ZoneGiven = OptionIsPresent(List, u"-tz");
  CONST CHAR16 *ZoneValue = OptionValueText(List, u"-tz");

  if (TimeText == nullptr && !DaylightGiven && !ZoneGiven) {
    PrintTimeOfDay(Time);
    PrintHiiMessage(-1, -1, nullptr, STR_TIME_LINE_END, mLevel2HiiHandle);
    return SHELL_SUCCESS;
  }
  // Returns before anything is set.
  if (DaylightGiven && DaylightText == nullptr) {
    PrintTimeOfDay(Time);
    ShowDaylight(Time.Daylight);
    return SHELL_SUCCESS;
  }

  // Starts from the clock's own zone, which stays when no value was given with -tz.
  INT16 Zone = Time.TimeZone;
  BOOLEAN ZoneBad = FALSE;
  if (ZoneValue != nullptr && !ZoneFromText(ZoneValue, &Zone)) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_BAD_FLAG_VALUE, mLevel2HiiHandle, kTime, ZoneValue, u"-tz");
    // The return is put off until -d has been checked, so one run reports both bad values.
    ZoneBad = TRUE;
  }
  UINT8 Daylight = Time.Daylight;
  if (DaylightText != nullptr && !DaylightFromText(DaylightText, &Daylight)) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_BAD_FLAG_VALUE, mLevel2HiiHandle, kTime, DaylightText, u"-d");
    return SHELL_INVALID_PARAMETER;
  }
  if (ZoneBad) return SHELL_INVALID_PARAMETER;
  if (TimeText != nullptr && !IsDigitsWithSeparators(TimeText, u':', 1, 2, FALSE)) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_INVALID_ARG, mLevel2HiiHandle, kTime, TimeText);
    return SHELL_INVALID_PARAMETER;
  }

  // With only -d or -tz there is no time text to quote in the messages, and an empty one stands
  // in.
  CONST CHAR16 *Shown = TimeText != nullptr ? TimeText : u"";
  // Read again right before writing, so that fields not being set are current. This overwrites
  // Time, which is why Zone and Daylight live in their own variables and are stored afterwards.
  if (!ReadClock(kTime, &Time)) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_INVALID_ARG, mLevel2HiiHandle, kTime, Shown);
    return SHELL_INVALID_PARAMETER;
  }
  // With no time text the record still goes back whole, so the moment just read is checked
  // instead.
  BOOLEAN Real = TimeText != nullptr ? ApplyTimeOfDay(TimeText, &Time) : IsRealMoment(Time);
  Time.TimeZone = Zone;
  Time.Daylight = Daylight;
  // When Real is FALSE the test stops there and SetTime is not called.
  if (!Real || EFI_ERROR(gRT->SetTime(&Time))) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_INVALID_ARG, mLevel2HiiHandle, kTime, Shown);
    return SHELL_INVALID_PARAMETER;
  }
  return SHELL_SUCCESS;
}

//
// timezone
//

namespace {

// The zone of "[-]h[:mm]": "5:30" is -330, "-3:30" is 210.
INT32 ZoneFromHoursText(CONST CHAR16 *Text) {
  PoolBuffer<CHAR16> Copy(CopyText(Text));
  // MAX_INT32 marks a failure. No entry of the zone table has that value, so the lookup in SetZone
  // refuses it without a special case.
  if (!Copy) return MAX_INT32;
  CHAR16 *Hours = Copy.Get();
  BOOLEAN Minus = *Hours == u'-';
  if (Minus) Hours++;
  CHAR16 *MinuteText = CutAt(Hours, u':');
  UINTN HourValue = FieldNumber(Hours);
  if (HourValue > 24) return MAX_INT32;
  INT32 Zone = Minus ? (INT32)HourValue * 60 : (INT32)HourValue * -60;
  if (MinuteText != nullptr && *MinuteText != 0) {
    INT32 Minutes = (UINT8)FieldNumber(MinuteText);
    // Minutes move the zone further from zero: "9:30" goes from -540 to -570, and "-3:30" from 180
    // to 210.
    Zone = Zone < 0 ? Zone - Minutes : Zone + Minutes;
  }
  return Zone;
}

EFI_STATUS SetZone(CONST CHAR16 *Value) {
  EFI_TIME Time = {};
  PickUnicodeCollation();
  if (mCollation != nullptr && mCollation->StriColl(mCollation, (CHAR16 *)Value, (CHAR16 *)u"_local") == 0) {
    if (!ReadClock(kTimezone, &Time)) return EFI_DEVICE_ERROR;
    Time.TimeZone = kLocalZone;
    return IsRealMoment(Time) ? gRT->SetTime(&Time) : EFI_INVALID_PARAMETER;
  }
  // Exactly one colon is required, so "5" is refused while "5:00" and "5:" both mean -300.
  if (!IsDigitsWithSeparators(Value, u':', 1, 1, TRUE)) return EFI_INVALID_PARAMETER;
  if (!ReadClock(kTimezone, &Time)) return EFI_DEVICE_ERROR;
  INT32 Zone = ZoneFromHoursText(Value);
  // Only zones in the table can be set: "5:15" gives -315, which is not listed. The lookup must
  // precede the cast to INT16, which would turn the MAX_INT32 failure value into -1.
  if (FindTimeZone(Zone) == nullptr) return EFI_INVALID_PARAMETER;
  Time.TimeZone = (INT16)Zone;
  return IsRealMoment(Time) ? gRT->SetTime(&Time) : EFI_INVALID_PARAMETER;
}

}  // namespace

extern "C" SHELL_STATUS EFIAPI RunCommandTimezone(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ListLink *List = nullptr;
  SHELL_STATUS Status = StartLevel2Command(kTimezone, kTimezoneOptions, TRUE, &List);
  if (Status != SHELL_SUCCESS) return Status;
  ArgumentListScope ListScope(List);

  // This command takes no plain argument, so position 1 is already too many.
  if (PositionalArgument(List, 1) != nullptr) {
    PrintHiiMessage(-1, -1, nullptr, STR_L2_TOO_MANY, mLevel2HiiHandle, kTimezone);
    return SHELL_INVALID_PARAMETER;
  }
  BOOLEAN Full = OptionIsPresent(List, u"-f");
  BOOLEAN ListZones = OptionIsPresent(List, u"-l");
  if (OptionIsPresent(List, u"-s")) {
    // Setting cannot be combined with either way of showing.
    if (Full || ListZones) {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_INVALID_ARG, mLevel2HiiHandle, kTimezone, u"-l or -f");
      return SHELL_INVALID_PARAMETER;
    }
    CONST CHAR16 *Value = OptionValueText(List, u"-s");
    if (Value == nullptr) {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_MISSING_FLAG_VALUE, mLevel2HiiHandle, kTimezone, u"-s");
      return SHELL_INVALID_PARAMETER;
    }
    if (EFI_ERROR(SetZone(Value))) {
      PrintHiiMessage(-1, -1, nullptr, STR_L2_INVALID_ARG, mLevel2HiiHandle, kTimezone, Value);
      return SHELL_INVALID_PARAMETER;
    }
    return SHELL_SUCCESS;
  }
  // Listing needs no clock, so it works when GetTime fails. It also wins over -f when both are
  // given.
  if (ListZones) {
    for (UINTN Index = 0; Index < kTimeZoneCount; Index++) {
      PrintHiiMessage(-1, -1, nullptr, kTimeZoneList[Index].StringId, mLevel2HiiHandle);
    }
    return SHELL_SUCCESS;
  }

  EFI_TIME Time = {};
  if (!ReadClock(kTimezone, &Time)) return SHELL_DEVICE_ERROR;
  // The table also has an entry for 2047, so local time gets its full description through the same
  // lookup.
  CONST TimeZoneEntry *Known = FindTimeZone(Time.TimeZone);
  if (Time.TimeZone == kLocalZone) {
    if (Full) {
      PrintHiiMessage(-1, -1, nullptr, Known != nullptr ? Known->StringId : STR_TIMEZONE_LOCAL,
                      mLevel2HiiHandle);
    } else {
      PrintHiiMessage(-1, -1, nullptr, STR_TIMEZONE_LOCAL, mLevel2HiiHandle);
    }
    return SHELL_SUCCESS;
  }
  if (Known != nullptr && Full) {
    PrintHiiMessage(-1, -1, nullptr, Known->StringId, mLevel2HiiHandle);
    return SHELL_SUCCESS;
  }
  // Reached without -f, or with -f for a zone that is not in the table; the second case gets an
  // extra line after the offset.
  ZoneText Text = ZoneTextOf(Time.TimeZone);
  PrintHiiMessage(-1, -1, nullptr, STR_TIMEZONE_SIMPLE, mLevel2HiiHandle, Text.Sign, Text.Hours,
                  Text.Minutes);
  if (Known == nullptr && Full) PrintHiiMessage(-1, -1, nullptr, STR_TIMEZONE_NI, mLevel2HiiHandle);
  return SHELL_SUCCESS;
}
