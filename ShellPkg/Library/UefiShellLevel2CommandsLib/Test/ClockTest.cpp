// date, time and timezone: showing and setting the platform clock, seen end to end.
#include "ShellCommandHarness.h"

namespace {

using shell_test::RunOptions;
using shell_test::ShellRun;

// Runs the date, time and timezone commands as scripts on a simulated clock and compares the
// printed lines and the last error with exact expected text. Most tests start from the options
// built here, 5 July 2023 at 10:20:30 with no zone given, which the commands show as LOCAL. Tables
// of cases go through RunCases, where each case begins again from that time, so the order of cases
// does not matter. Tests about state carried between commands put several lines in one script and
// pick out the output by line index, counted from 0.
RunOptions AtFixedTime() {
  RunOptions Options;
  Options.HostArgs = {"--time=2023-07-05 10:20:30"};
  return Options;
}

// Cases are filled by position, so a new field must go at the end or every table below has to
// change. An empty Output means that Line prints nothing.
struct ClockCase {
  std::string Line;                 // the command under test
  std::vector<std::string> Output;  // what it prints
  std::string LastError;
  std::string Check;  // a later command that shows the clock
  std::string Shown;  // the first line it prints
};

class ClockTest : public shell_test::ShellCommandTest {
 protected:
  // Each case takes two runs: Line followed by Check shows the effect on the clock, and Line alone
  // gives its last error. The checks are EXPECT ones, so a failing case does not stop those after
  // it, and the message names the line.
  void RunCases(const std::vector<ClockCase> &Cases) {
    for (const ClockCase &Case : Cases) {
      ShellRun Run = RunScript({Case.Line, Case.Check}, AtFixedTime());
      EXPECT_EQ(Run.OutputOf(0), Case.Output) << Case.Line << "\n" << Run.Describe();
      // Only the first line of the check is compared. The empty test keeps Shown[0] from being
      // read when the check printed nothing; the case then fails against its expected text.
      std::vector<std::string> Shown = Run.OutputOf(1);
      EXPECT_EQ(Shown.empty() ? "" : Shown[0], Case.Shown) << Case.Line << " then " << Case.Check;
      // The clock commands set "lasterror"; the check line ran last, so read it from
      // a run of the line alone.
      ShellRun Alone = RunScript({Case.Line}, AtFixedTime());
      EXPECT_EQ(Alone.LastError(), Case.LastError) << Case.Line;
    }
  }
};

// The plain form puts the month first, while the -sfo record puts the day first: 5 July is
// 07/05/2023 in one and "05","07","2023" in the other.
TEST_P(ClockTest, DateShowsInBothForms) {
  ShellRun Run = RunScript({"date", "date -sfo"}, AtFixedTime());
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"07/05/2023"}) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(1),
            (std::vector<std::string>{"ShellCommand,\"date\"", "Date,\"05\",\"07\",\"2023\""}));
}

// Accepted dates print nothing, so the check line is what proves the change. Refused ones must
// leave the starting date in place.
TEST_P(ClockTest, DateSetsAndRefuses) {
  const std::string Unchanged = "07/05/2023";
  // Two-digit years land in either century: 98 gives 1998, while 00 and 24 give 2000 and 2024.
  // Four-digit years run from 1900 to 9999, with 12/31/1899 and 1/1/10000 as the nearest refusals.
  // 2/29/2100 is refused because a century year is a leap year only when 400 divides it.
  RunCases({
      {"date 2/29/24", {}, "0x0", "date", "02/29/2024"},
      {"date 12/31/98", {}, "0x0", "date", "12/31/1998"},
      {"date 1/1/00", {}, "0x0", "date", "01/01/2000"},
      {"date 12/31/9999", {}, "0x0", "date", "12/31/9999"},
      {"date 1/1/1900", {}, "0x0", "date", "01/01/1900"},
      {"date 1/1", {"date: Invalid argument - '1/1'"}, "0x2", "date", Unchanged},
      {"date 13/1/2020", {"date: Invalid argument - '13/1/2020'"}, "0x2", "date", Unchanged},
      {"date 0/1/2020", {"date: Invalid argument - '0/1/2020'"}, "0x2", "date", Unchanged},
      {"date 2/30/2024", {"date: Invalid argument - '2/30/2024'"}, "0x2", "date", Unchanged},
      {"date 2/29/2023", {"date: Invalid argument - '2/29/2023'"}, "0x2", "date", Unchanged},
      {"date 2/29/2100", {"date: Invalid argument - '2/29/2100'"}, "0x2", "date", Unchanged},
      {"date 4/31/2024", {"date: Invalid argument - '4/31/2024'"}, "0x2", "date", Unchanged},
      {"date 1/1/", {"date: Invalid argument - '1/1/'"}, "0x2", "date", Unchanged},
      {"date 1//2020", {"date: Invalid argument - '1//2020'"}, "0x2", "date", Unchanged},
      {"date 1/1/10000", {"date: Invalid argument - '1/1/10000'"}, "0x2", "date", Unchanged},
      {"date 12/31/1899", {"date: Invalid argument - '12/31/1899'"}, "0x2", "date", Unchanged},
      {"date a/b/c", {"date: Invalid argument - 'a/b/c'"}, "0x2", "date", Unchanged},
      {"date 1/1/2020 x", {"date: Too many arguments."}, "0x2", "date", Unchanged},
      {"date -x", {"date: Unknown flag - '-x'"}, "0x2", "date", Unchanged},
  });
}

// Covers the time itself, the zone given in minutes and the daylight value, alone and combined.
TEST_P(ClockTest, TimeSetsZoneDaylightAndRefuses) {
  const std::string Unchanged = "10:20:30 (LOCAL)";
  // Left-out seconds become 00, as in 10:30 giving 10:30:00. A zone is signed minutes up to 1440
  // either way: +330 is 5 hours 30, shown as UTC+05:30, and 1441 is refused. Daylight 1 and 3 are
  // accepted and 2 is not, while -d with no value only shows the setting. In "time 12: -tz 60" the
  // zone is good but the time is not, and neither may be applied.
  RunCases({
      {"time", {Unchanged}, "0x0", "date", "07/05/2023"},
      {"time 10:30", {}, "0x0", "time", "10:30:00 (LOCAL)"},
      {"time 23:59:59", {}, "0x0", "time", "23:59:59 (LOCAL)"},
      {"time 0:0", {}, "0x0", "time", "00:00:00 (LOCAL)"},
      {"time -tz 60", {}, "0x0", "time", "10:20:30 (UTC+01:00)"},
      {"time -tz +330", {}, "0x0", "time", "10:20:30 (UTC+05:30)"},
      {"time -tz -300", {}, "0x0", "time", "10:20:30 (UTC-05:00)"},
      {"time -tz 1440", {}, "0x0", "time", "10:20:30 (UTC+24:00)"},
      {"time -tz -1440", {}, "0x0", "time", "10:20:30 (UTC-24:00)"},
      {"time -tz _LOCAL", {}, "0x0", "time", Unchanged},
      {"time 8:15 -tz 0", {}, "0x0", "time", "08:15:00 (UTC+00:00)"},
      {"time -d 3", {}, "0x0", "time -d", Unchanged + " DST: Affected and Adjusted"},
      {"time -d 1", {}, "0x0", "time -d", Unchanged + " DST: Affected"},
      {"time -d", {Unchanged + " DST: Not Affected"}, "0x0", "date", "07/05/2023"},
      {"time -tz 1441", {"time: Bad value - '1441' for flag - '-tz'"}, "0x2", "time", Unchanged},
      {"time -tz 2000", {"time: Bad value - '2000' for flag - '-tz'"}, "0x2", "time", Unchanged},
      {"time -tz abc", {"time: Bad value - 'abc' for flag - '-tz'"}, "0x2", "time", Unchanged},
      {"time -d 2",
       {"time: Bad value - '2' for flag - '-d'"},
       "0x2",
       "time -d",
       Unchanged + " DST: Not Affected"},
      {"time -d -1", {"time: Bad value - '-1' for flag - '-d'"}, "0x2", "time", Unchanged},
      {"time 24:00", {"time: Invalid argument - '24:00'"}, "0x2", "time", Unchanged},
      {"time 23:60", {"time: Invalid argument - '23:60'"}, "0x2", "time", Unchanged},
      {"time 1:2:60", {"time: Invalid argument - '1:2:60'"}, "0x2", "time", Unchanged},
      {"time 12", {"time: Invalid argument - '12'"}, "0x2", "time", Unchanged},
      {"time 1:2:3:4", {"time: Invalid argument - '1:2:3:4'"}, "0x2", "time", Unchanged},
      {"time 12: -tz 60", {"time: Invalid argument - '12:'"}, "0x2", "time", Unchanged},
      {"time 1:00 2:00", {"time: Too many arguments."}, "0x2", "time", Unchanged},
      {"time -x", {"time: Unknown flag - '-x'"}, "0x2", "time", Unchanged},
  });
}

// Here a zone is typed as hours:minutes, unlike the plain minutes of time -tz, and it must be one
// of the listed zones: 5:45 is known and 5:15 is refused although it is well within range. The
// check through time shows that both commands work on the same zone. With -f the zone is padded to
// nine characters, the width of UTC+05:45, hence the spaces after LOCAL.
TEST_P(ClockTest, TimezoneSetsKnownZonesAndLists) {
  RunCases({
      {"timezone", {"LOCAL"}, "0x0", "timezone -f", "LOCAL    , Local Time"},
      {"timezone -s 5:45", {}, "0x0", "timezone", "UTC+05:45"},
      {"timezone -s 5:45", {}, "0x0", "timezone -f", "UTC+05:45, Kathmandu"},
      {"timezone -s -3:30", {}, "0x0", "timezone", "UTC-03:30"},
      {"timezone -s 1:00", {}, "0x0", "time", "10:20:30 (UTC+01:00)"},
      {"timezone -s 1", {"timezone: Invalid argument - '1'"}, "0x2", "timezone", "LOCAL"},
      {"timezone -s -12:00", {}, "0x0", "timezone -f", "UTC-12:00, International Date Line West"},
      {"timezone -s 14:00", {}, "0x0", "timezone", "UTC+14:00"},
      {"timezone -s _local", {}, "0x0", "timezone", "LOCAL"},
      {"timezone -s 5:15", {"timezone: Invalid argument - '5:15'"}, "0x2", "timezone", "LOCAL"},
      {"timezone -s 15:00", {"timezone: Invalid argument - '15:00'"}, "0x2", "timezone", "LOCAL"},
      {"timezone -s 5:3:0", {"timezone: Invalid argument - '5:3:0'"}, "0x2", "timezone", "LOCAL"},
      {"timezone -s 1:00 -l", {"timezone: Invalid argument - '-l or -f'"}, "0x2", "timezone", "LOCAL"},
      {"timezone -s 1:00 -f", {"timezone: Invalid argument - '-l or -f'"}, "0x2", "timezone", "LOCAL"},
      {"timezone -s", {"timezone: Missing argument for flag - '-s'"}, "0x2", "timezone", "LOCAL"},
      {"timezone utc", {"timezone: Too many arguments."}, "0x2", "timezone", "LOCAL"},
      {"timezone -x", {"timezone: Unknown flag - '-x'"}, "0x2", "timezone", "LOCAL"},
  });
}

// An offset outside the list can still be set through time -tz, so timezone must cope with one:
// -15 minutes shows as UTC-00:15, and -f says that nothing more is known.
TEST_P(ClockTest, TimezoneListsAllAndExplainsUnknownZones) {
  ShellRun Run =
      RunScript({"timezone -l", "time -tz -15", "timezone", "timezone -f", "time -tz 60", "timezone -f"},
                AtFixedTime());
  std::vector<std::string> Listed = Run.OutputOf(0);
  // This has to be an ASSERT: front, back and index 14 below would read outside a shorter list.
  // The 36 lines include the closing LOCAL entry.
  ASSERT_EQ(Listed.size(), 36u) << Run.Describe();
  EXPECT_EQ(Listed.front(), "UTC-12:00, International Date Line West");
  EXPECT_EQ(Listed[14], "UTC      , Greenwich Mean Time, Casablanca, Monrovia, Dublin, London");
  EXPECT_EQ(Listed.back(), "LOCAL    , Local Time");
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"UTC-00:15"});
  EXPECT_SHOWS(Run, "UTC-00:15\r\nNo additional information known.");
  EXPECT_EQ(Run.OutputOf(5),
            std::vector<std::string>{"UTC+01:00, Amsterdam, Berlin, Bern, Rome, Paris, West Central Africa"});
}

// Setting the date must replace the date alone. The values also expose a wrong conversion: 23:30
// at UTC-01:00 is already 00:30 of the next day in UTC, so a clock kept in UTC by mistake could
// show 2100 instead of 12/31/2099.
TEST_P(ClockTest, ClockKeepsZoneAndDaylightAcrossCommands) {
  ShellRun Run =
      RunScript({"time 23:30 -tz -60 -d 1", "date 12/31/2099", "time -d", "timezone", "date"}, AtFixedTime());
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"23:30:00 (UTC-01:00) DST: Affected"})
      << Run.Describe();
  EXPECT_EQ(Run.OutputOf(3), std::vector<std::string>{"UTC-01:00"});
  EXPECT_EQ(Run.OutputOf(4), std::vector<std::string>{"12/31/2099"});
}
TEST_P(ClockTest, ShowsTheClocksOwnZoneAndDaylight) {
  RunOptions Options;
  // The zone here is the clock's own value, whose sign is opposite to the one shown: UEFI defines
  // local time as UTC minus the zone, so -330 appears as UTC+05:30. The last number is the
  // daylight byte.
  Options.HostArgs = {"--time=2023-07-05 10:20:30 -330 3"};
  ShellRun Run = RunScript({"time", "time -d", "timezone -f", "date 1/2/2024", "time -d"}, Options);
  EXPECT_EQ(Run.OutputOf(0), std::vector<std::string>{"10:20:30 (UTC+05:30)"}) << Run.Describe();
  EXPECT_EQ(Run.OutputOf(1), std::vector<std::string>{"10:20:30 (UTC+05:30) DST: Affected and Adjusted"});
  EXPECT_EQ(Run.OutputOf(2), std::vector<std::string>{"UTC+05:30, Chennai, Kolkata, Mumbai, New Delhi"});
  EXPECT_EQ(Run.OutputOf(4), std::vector<std::string>{"10:20:30 (UTC+05:30) DST: Affected and Adjusted"})
      << "setting the date keeps the zone and the daylight flags";

  // A daylight byte the clock should never hold is reported, and showing still succeeds.
  Options.HostArgs = {"--time=2023-07-05 10:20:30 0 4"};
  ShellRun Odd = RunScript({"time -d"}, Options);
  // The report follows the closing bracket with no line break, so time and message are expected as
  // one line. Zone 0 is shown as UTC+00:00, not as LOCAL.
  EXPECT_EQ(Odd.OutputOf(0),
            std::vector<std::string>{"10:20:30 (UTC+00:00)time: UEFI function 'gRT->GetTime' "
                                     "returned an incorrect value for: TheTime.Daylight (4)."})
      << Odd.Describe();
  EXPECT_EQ(Odd.LastError(), "0x0");
}
// Setting reads the clock first too, so it fails along with showing.
TEST_P(ClockTest, AClockThatCannotBeReadIsReported) {
  RunOptions Options;
  Options.HostArgs = {"--clock-fails"};
  const std::string Failed = ": UEFI function 'gRT->GetTime' returned: Device Error";
  struct Case {
    std::string Line;
    std::vector<std::string> Output;
    std::string LastError;
  };
  // The commands differ after the failed read: date and timezone go on to refuse the argument and
  // end with 0x2, while time stops at the read error with 0x7.
  const Case Cases[] = {
      {"date", {"date" + Failed}, "0x7"},
      {"date 1/2/2024", {"date" + Failed, "date: Invalid argument - '1/2/2024'"}, "0x2"},
      {"time", {"time" + Failed}, "0x7"},
      {"time 10:00", {"time" + Failed}, "0x7"},
      {"timezone", {"timezone" + Failed}, "0x7"},
      {"timezone -s 1:00", {"timezone" + Failed, "timezone: Invalid argument - '1:00'"}, "0x2"},
      {"timezone -l", {}, "0x0"},
  };
  for (const Case &C : Cases) {
    ShellRun Run = RunScript({C.Line}, Options);
    std::vector<std::string> Out = Run.OutputOf(0);
    // The empty Output of this case is not compared; only the number of lines is, and it must
    // match the full list. The last error is still checked below.
    if (C.Line == "timezone -l") {
      EXPECT_EQ(Out.size(), 36u) << "the list needs no clock";
    } else {
      EXPECT_EQ(Out, C.Output) << C.Line << "\n" << Run.Describe();
    }
    EXPECT_EQ(Run.LastError(), C.LastError) << C.Line;
  }
}
SHELL_COMMAND_TEST_SUITE(ClockTest);

}  // namespace
