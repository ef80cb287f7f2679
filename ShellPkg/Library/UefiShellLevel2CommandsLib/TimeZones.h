// The time zones that timezone knows: the clock's zone value in minutes (local time is
// UTC minus the zone) and the string id of its description.
#pragma once

#include "Level2Commands.h"

struct TimeZoneEntry {
  INT16 TimeZone;
  UINT16 StringId;
};

inline constexpr TimeZoneEntry kTimeZoneList[] = {
    {720, STR_TIMEZONE_62},  {660, STR_TIMEZONE_63},  {600, STR_TIMEZONE_64},  {540, STR_TIMEZONE_65},
    {480, STR_TIMEZONE_66},  {420, STR_TIMEZONE_67},  {360, STR_TIMEZONE_68},  {300, STR_TIMEZONE_69},
    {270, STR_TIMEZONE_70},  {240, STR_TIMEZONE_71},  {210, STR_TIMEZONE_72},  {180, STR_TIMEZONE_73},
    {120, STR_TIMEZONE_74},  {60, STR_TIMEZONE_75},   {0, STR_TIMEZONE_76},    {-60, STR_TIMEZONE_77},
    {-120, STR_TIMEZONE_78}, {-180, STR_TIMEZONE_79}, {-210, STR_TIMEZONE_80}, {-240, STR_TIMEZONE_81},
    {-270, STR_TIMEZONE_82}, {-300, STR_TIMEZONE_83}, {-330, STR_TIMEZONE_84}, {-345, STR_TIMEZONE_85},
    {-360, STR_TIMEZONE_86}, {-390, STR_TIMEZONE_87}, {-420, STR_TIMEZONE_88}, {-480, STR_TIMEZONE_89},
    {-540, STR_TIMEZONE_90}, {-570, STR_TIMEZONE_91}, {-600, STR_TIMEZONE_92}, {-660, STR_TIMEZONE_93},
    {-720, STR_TIMEZONE_94}, {-780, STR_TIMEZONE_95}, {-840, STR_TIMEZONE_96}, {2047, STR_TIMEZONE_97},
};
inline constexpr UINTN kTimeZoneCount = ARRAY_SIZE(kTimeZoneList);

// The entry of Zone, or null when it is not a known zone.
inline CONST TimeZoneEntry *FindTimeZone(INT32 Zone) {
  for (const TimeZoneEntry &Entry : kTimeZoneList) {
    if (Entry.TimeZone == Zone) return &Entry;
  }
  return nullptr;
}
