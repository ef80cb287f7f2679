// Events, timers, task priority levels, the virtual and real clocks, and waiting.
#include <poll.h>

#include <cstring>
#include <ctime>

#include "Core.h"

namespace host {

namespace {

// The period of a periodic timer set with a zero period: one timer tick.
constexpr uint64_t kTimerTick = 100000;  // 10 ms

// Events created with the plain type EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE join this group, so
// signalling one of them also reaches events created for the same GUID through
// CreateEventExService.
EFI_GUID gVirtualAddressChangeGroup = {
    0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

EFI_TPL EFIAPI RaiseTplService(EFI_TPL NewTpl) {
  return gCore->Raise(NewTpl);
}
VOID EFIAPI RestoreTplService(EFI_TPL OldTpl) {
  gCore->Restore(OldTpl);
}

// Both creation services end here, BsCreateEvent with a null Group. The record's own address is
// the event handle, so it must stay allocated until BsCloseEvent deletes it.
EFI_STATUS CreateEventCommon(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const void *Context,
                             const EFI_GUID *Group, EFI_EVENT *Event) {
  Core &C = *gCore;
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  constexpr UINT32 Known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                           EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if ((Type & ~Known) != 0) return EFI_INVALID_PARAMETER;
  if ((Type & EVT_NOTIFY_WAIT) && (Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  // These two types are turned into groups, so BsSignalEvent needs no special case for them.
  // Giving a group as well is refused, since the type already chooses one.
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (Group != nullptr) return EFI_INVALID_PARAMETER;
    Group =
        Type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? &gEfiEventExitBootServicesGuid : &gVirtualAddressChangeGroup;
  }
  // Both types above contain the EVT_NOTIFY_SIGNAL bit, so they need a function too. The level
  // must lie strictly between TPL_APPLICATION (4) and TPL_HIGH_LEVEL (31), that is 5 to 30.
  // Without a notify bit the level is stored unchecked, as nothing is ever queued for such an
  // event.
  if (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (Notify == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  }
  auto *Rec = new EventRec;
  Rec->Type = Type;
  Rec->Tpl = NotifyTpl;
  // A function passed without a notify bit is dropped; QueueNotify takes a null Notify to mean
  // there is nothing to run.
  Rec->Notify = (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) ? Notify : nullptr;
  Rec->Context = const_cast<void *>(Context);
  if (Group != nullptr) {
    Rec->HasGroup = true;
    Rec->Group = *Group;
  }
  // The two containers must hold the same events: the vector is walked for timers and groups, the
  // set lets IsEvent test a handle without dereferencing it.
  C.Events.push_back(Rec);
  C.LiveEvents.insert(Rec);
  *Event = Rec;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateEventExService(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify,
                                       CONST VOID *Context, CONST EFI_GUID *Group, EFI_EVENT *Event) {
  return CreateEventCommon(Type, NotifyTpl, Notify, Context, Group, Event);
}

EFI_STATUS EFIAPI SetTimerService(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  Core &C = *gCore;
  if (!C.IsEvent(Event) || Type > TimerRelative) return EFI_INVALID_PARAMETER;
  auto *Rec = static_cast<EventRec *>(Event);
  if ((Rec->Type & EVT_TIMER) == 0) return EFI_INVALID_PARAMETER;
  // Setting a timer replaces the earlier setting. Cancelling only disarms it: a signal already
  // given, or a notification already queued, stays.
  Rec->TimerArmed = Type != TimerCancel;
  Rec->Period = 0;
  if (Type == TimerPeriodic) {
    Rec->Period = TriggerTime == 0 ? kTimerTick : TriggerTime;
    Rec->Deadline = C.NowUnits() + Rec->Period;
  } else if (Type == TimerRelative) {
    // A zero TriggerTime makes the deadline the current time, so the timer is due at the next
    // FireTimers rather than inside this call.
    Rec->Deadline = C.NowUnits() + TriggerTime;
  }
  return EFI_SUCCESS;
}

// Tests one event and consumes its signal. Events of type EVT_NOTIFY_SIGNAL are refused, because
// Signal queues their function instead of leaving a state to test.
EFI_STATUS CheckEventImpl(EFI_EVENT Event) {
  Core &C = *gCore;
  if (!C.IsEvent(Event)) return EFI_INVALID_PARAMETER;
  auto *Rec = static_cast<EventRec *>(Event);
  if (Rec->Type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  // The function of a wait event gets its chance to signal the event now. It runs here only if its
  // level is above the current one; otherwise it stays queued and the event is reported as not
  // ready.
  if (!Rec->Signaled && (Rec->Type & EVT_NOTIFY_WAIT)) {
    C.QueueNotify(Rec);
    C.DispatchAbove(C.Tpl);
    // The function may have closed the event, which frees Rec, so the handle is tested again
    // before Rec is read.
    if (!C.IsEvent(Event)) return EFI_NOT_READY;
  }
  if (Rec->Signaled) {
    Rec->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI CheckEventService(EFI_EVENT Event) {
  Core &C = *gCore;
  C.Poll();
  EFI_STATUS Status = CheckEventImpl(Event);
  // An image that polls the console's key event with no key queued waits for input as
  // surely as one in WaitForEvent: it is idle, so the key script goes on past a wait, the
  // clock moves to the next timer, and the run ends once no more keys can come.
  if (Status == EFI_NOT_READY && C.Tpl == TPL_APPLICATION && C.KeyQueue.empty() && C.PointerQueue.empty() &&
      C.IsKeyEvent(Event)) {
    C.WaitingForKeys = true;  // no frame of an attached link ends this wait
    if (C.Idle()) Status = CheckEventImpl(Event);
  }
  return Status;
}

EFI_STATUS EFIAPI WaitForEventService(UINTN Count, EFI_EVENT *Events, UINTN *Index) {
  Core &C = *gCore;
  if (Count == 0 || Events == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  // Waiting is allowed only at the application level, where notifications of every higher level
  // can run and signal the events.
  if (C.Tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  // The flag lives in Core and may still be set from an earlier wait or CheckEvent call.
  C.WaitingForKeys = false;
  for (UINTN Item = 0; Item < Count; Item++) {
    if (Events[Item] == C.ConIn.WaitForKey || Events[Item] == C.ConInEx.WaitForKeyEx) C.WaitingForKeys = true;
  }
  for (;;) {
    C.Poll();
    for (UINTN Item = 0; Item < Count; Item++) {
      EFI_STATUS Status = CheckEventImpl(Events[Item]);
      // The first event in array order wins, and later signalled ones keep their signal for the
      // next wait. An error ends the wait too, with Index naming the event that caused it.
      if (Status != EFI_NOT_READY) {
        *Index = Item;
        return Status;
      }
    }
    // Without a run to end, a wait that can never finish returns.
    if (!C.Idle()) return EFI_NOT_READY;
  }
}

EFI_STATUS EFIAPI StallService(UINTN Microseconds) {
  Core &C = *gCore;
  // With links watched this poll brings virtual time up to real time, so the stall is measured
  // from the present.
  C.Poll();
  // One microsecond is ten 100 ns units, so 50 becomes 500. A count too large to multiply becomes
  // a quarter of the 64-bit range instead of wrapping in the product.
  uint64_t Units = Microseconds > (MAX_UINT64 / 10) ? MAX_UINT64 / 4 : Microseconds * 10;
  C.AdvanceTo(C.NowUnits() + Units);
  C.Poll();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextMonotonicCountService(UINT64 *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = gCore->MonotonicCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimerService(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *Data) {
  Core &C = *gCore;
  // Zero disarms the watchdog. Otherwise seconds become 100 ns units: 300 gives a deadline
  // 3,000,000,000 units from now, which FireTimers turns into a reset.
  C.WatchdogDeadline = Timeout == 0 ? 0 : C.NowUnits() + (uint64_t)Timeout * 10000000ull;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                EFI_EVENT *Event) {
  return CreateEventCommon(Type, NotifyTpl, Notify, Context, nullptr, Event);
}

EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event) {
  Core &C = *gCore;
  if (!C.IsEvent(Event)) return EFI_INVALID_PARAMETER;
  auto *Rec = static_cast<EventRec *>(Event);
  if (Rec->HasGroup) {
    // All members are marked or queued before any function runs: Signal itself calls nothing, so
    // the collected pointers stay valid until DispatchAbove below.
    std::vector<EventRec *> Members;
    for (EventRec *Other : C.Events) {
      if (Other->HasGroup && Other->Group == Rec->Group) Members.push_back(Other);
    }
    for (EventRec *Member : Members) C.Signal(Member);
  } else {
    C.Signal(Rec);
  }
  // Only functions above the caller's level run now. The rest stay queued until the level drops,
  // usually in Restore.
  C.DispatchAbove(C.Tpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event) {
  Core &C = *gCore;
  if (!C.IsEvent(Event)) return EFI_INVALID_PARAMETER;
  auto *Rec = static_cast<EventRec *>(Event);
  // A queued notification would leave a dangling pointer in the queue. QueueNotify admits an event
  // once at a time, so the search can stop at the first match.
  if (Rec->Queued) {
    auto &Queue = C.NotifyQueue[Rec->Tpl];
    for (auto It = Queue.begin(); It != Queue.end(); ++It) {
      if (*It == Rec) {
        Queue.erase(It);
        break;
      }
    }
  }
  // Protocol registrations hold the event handle as well and must go before the record is freed.
  C.Registrations.remove_if([&](const Registration &Reg) { return Reg.Event == Event; });
  C.Events.erase(std::find(C.Events.begin(), C.Events.end(), Rec));
  C.LiveEvents.erase(Rec);
  delete Rec;
  return EFI_SUCCESS;
}

uint64_t Core::NowUnits() const {
  // The virtual clock stands still until AdvanceTo, FollowRealTime or Idle moves it; the real one
  // counts 100 ns units from RealStart.
  if (Config.VirtualClock) return VirtualNow;
  timespec Ts{};
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return (uint64_t)Ts.tv_sec * 10000000ull + (uint64_t)Ts.tv_nsec / 100 - RealStart;
}

// This only records the signal. The caller must follow with DispatchAbove, or a queued function
// waits for the next dispatch.
void Core::Signal(EventRec *Event) {
  if (Event->Type & EVT_NOTIFY_SIGNAL) {
    QueueNotify(Event);
  } else {
    Event->Signaled = true;
  }
}

void Core::QueueNotify(EventRec *Event) {
  // Signals that arrive before the function has run merge into one call.
  if (Event->Notify == nullptr || Event->Queued) return;
  Event->Queued = true;
  NotifyQueue[Event->Tpl].push_back(Event);
}

// Runs queued functions from the highest level down, in queue order within a level. The queues are
// scanned afresh after each call, since a function may queue others, even at a higher level.
void Core::DispatchAbove(EFI_TPL Level) {
  for (;;) {
    EFI_TPL Found = 0;
    for (EFI_TPL Candidate = TPL_HIGH_LEVEL; Candidate > Level; Candidate--) {
      if (!NotifyQueue[Candidate].empty()) {
        Found = Candidate;
        break;
      }
    }
    if (Found == 0) return;
    EventRec *Event = NotifyQueue[Found].front();
    NotifyQueue[Found].pop_front();
    // Cleared before the call, so that the function can signal its own event again and be queued
    // once more.
    Event->Queued = false;
    if (Event->Type & EVT_NOTIFY_SIGNAL) Event->Signaled = false;
    EFI_TPL Saved = Tpl;
    Tpl = Found;
    Event->Notify(Event, Event->Context);
    // The saved level returns even if the function left another one. Event must not be touched
    // from here on, as the function may have closed it.
    Tpl = Saved;
  }
}

EFI_TPL Core::Raise(EFI_TPL NewTpl) {
  EFI_TPL Old = Tpl;
  if (NewTpl > TPL_HIGH_LEVEL) NewTpl = TPL_HIGH_LEVEL;
  // Lowering the level through RaiseTPL is a caller fault; the level stays.
  if (NewTpl > Tpl) Tpl = NewTpl;
  return Old;
}

void Core::Restore(EFI_TPL OldTpl) {
  if (OldTpl > Tpl) return;  // raising through RestoreTPL is a caller fault
  DispatchAbove(OldTpl);
  Tpl = OldTpl;
  // On the real clock, timers can fall due while the level is raised; they are caught up here,
  // after the level has dropped so that their functions can run.
  if (!Config.VirtualClock && Tpl < TPL_HIGH_LEVEL) FireTimers();
}

// Deadline is written only when a timer is armed, so callers must look at the result first. The
// watchdog is not included.
bool Core::NextDeadline(uint64_t *Deadline) const {
  bool Found = false;
  for (const EventRec *Event : Events) {
    if (Event->TimerArmed && (!Found || Event->Deadline < *Deadline)) {
      *Deadline = Event->Deadline;
      Found = true;
    }
  }
  return Found;
}

void Core::FireTimers() {
  // The time is read once, so a timer that a function arms for later than this moment waits for
  // the next call.
  uint64_t Now = NowUnits();
  // Fires the earliest due timer, then searches again from the start, because a notify function
  // may create, close or rearm events and so change the list.
  for (;;) {
    EventRec *Due = nullptr;
    for (EventRec *Event : Events) {
      if (Event->TimerArmed && Event->Deadline <= Now &&
          (Due == nullptr || Event->Deadline < Due->Deadline)) {
        Due = Event;
      }
    }
    if (Due == nullptr) break;
    // The timer is moved on or disarmed before it is signalled, since its function may close the
    // event or set it anew.
    if (Due->Period != 0) {
      Due->Deadline += Due->Period;
      // With period 100000, deadline 100000 and time 350000, the virtual clock fires for 100000,
      // 200000 and 300000 and leaves 400000. The real clock fires once and continues at 450000, so
      // a late host does not cause a burst.
      if (Due->Deadline <= Now && !Config.VirtualClock) Due->Deadline = Now + Due->Period;
    } else {
      Due->TimerArmed = false;
    }
    Signal(Due);
    DispatchAbove(Tpl);
  }
  if (WatchdogDeadline != 0 && Now >= WatchdogDeadline) {
    WatchdogDeadline = 0;
    static const char16_t Text[] = u"watchdog timer expired";
    ResetRun(EfiResetCold, EFI_TIMEOUT, sizeof(Text), Text);
  }
}

void Core::AdvanceTo(uint64_t Target) {
  if (!Config.VirtualClock) {
    // Real time: wait, taking keys, frames and timers as they come.
    while (NowUnits() < Target) {
      uint64_t Left = Target - NowUnits();
      // Short steps keep keys and timers served at about every millisecond during a long wait.
      uint64_t Step = Left < 10000 ? Left : 10000;  // 1 ms
      if (!Watched.empty()) {
        PollWatched(Step);
      } else {
        timespec Ts{(time_t)(Step / 10000000), (long)(Step % 10000000) * 100};
        nanosleep(&Ts, nullptr);
      }
      Poll();
    }
    return;
  }
  // With links attached, time passes as real time while the links carry traffic, so a
  // peer has the time it needs to answer; once they are quiet the rest is skipped.
  while (!Watched.empty() && VirtualNow < Target && !LinkQuiet() && !Stopping) {
    uint64_t Left = Target - VirtualNow;
    uint64_t Quiet = QuietWindow - (RealUnits() - LastTraffic);
    PollWatched(Left < Quiet ? Left : Quiet);
    FollowRealTime();
    FireTimers();
    PollKeys();
  }
  // Time goes from deadline to deadline, so each function sees the clock at its own due time. From
  // 0 to 350000 with a periodic timer of 100000, the stops are 100000, 200000, 300000 and 350000.
  for (;;) {
    uint64_t Deadline = 0;
    bool Timer = NextDeadline(&Deadline) && Deadline <= Target;
    bool Dog = WatchdogDeadline != 0 && WatchdogDeadline <= Target && (!Timer || WatchdogDeadline < Deadline);
    if (Dog) {
      // An overdue deadline, or a function that itself stalled, may leave the clock ahead. Taking
      // the larger value here and below keeps it from running backwards.
      VirtualNow = WatchdogDeadline > VirtualNow ? WatchdogDeadline : VirtualNow;
    } else if (Timer) {
      VirtualNow = Deadline > VirtualNow ? Deadline : VirtualNow;
    } else {
      VirtualNow = Target > VirtualNow ? Target : VirtualNow;
      FireTimers();
      return;
    }
    FireTimers();
  }
}

uint64_t Core::RealUnits() {
  timespec Ts{};
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return (uint64_t)Ts.tv_sec * 10000000ull + (uint64_t)Ts.tv_nsec / 100;
}

void Core::FollowRealTime() {
  uint64_t Real = RealUnits();
  // The first call only takes a sample, as zero means there is none yet. Later calls add the real
  // time passed since the last sample.
  if (LastReal != 0 && Real > LastReal) VirtualNow += Real - LastReal;
  LastReal = Real;
}

bool Core::PollWatched(uint64_t Timeout) {
  // A handler may poll again through the services it calls; InWatch stops that from running
  // handlers inside one another.
  if (Watched.empty() || InWatch) return false;
  std::vector<pollfd> Fds;
  bool Pending = false;
  for (const WatchedDescriptor &Item : Watched) {
    Fds.push_back({Item.Fd, POLLIN, 0});
    if (Item.Pending && Item.Pending()) Pending = true;
  }
  timespec Ts{(time_t)(Timeout / 10000000), (long)(Timeout % 10000000) * 100};
  // Work reported by Pending may not show on the descriptor, so ppoll must not sleep while there
  // is some.
  if (Pending) Ts = {0, 0};
  int Ready = ppoll(Fds.data(), Fds.size(), &Ts, nullptr);
  if (Ready <= 0 && !Pending) return false;
  InWatch = true;
  // A handler may stop watching (and so change the list): take the handlers first.
  std::vector<std::function<void()>> Run;
  for (size_t Index = 0; Index < Fds.size() && Index < Watched.size(); Index++) {
    bool Due = (Fds[Index].revents & (POLLIN | POLLERR | POLLHUP)) != 0 ||
               (Watched[Index].Pending && Watched[Index].Pending());
    if (Due) Run.push_back(Watched[Index].Ready);
  }
  for (std::function<void()> &Handler : Run) Handler();
  InWatch = false;
  return !Run.empty();
}

void Core::Poll() {
  // Nothing is polled at the highest level: no timer, link or key is handled until the level
  // drops.
  if (Tpl >= TPL_HIGH_LEVEL) return;
  if (!Watched.empty()) {
    PollWatched(0);
    if (Config.VirtualClock) {
      FollowRealTime();
      FireTimers();
    }
  }
  if (!Config.VirtualClock) FireTimers();
  PollKeys();
}

bool Core::IsKeyEvent(EFI_EVENT Event) const {
  // The null test keeps a null handle from matching a console event field that is still null.
  return Event != nullptr && (Event == ConIn.WaitForKey || Event == ConInEx.WaitForKeyEx);
}

// Called when no awaited event is ready. True tells the caller to look at its events again, which
// need not mean that one is signalled; false means that nothing can end the wait.
bool Core::Idle() {
  uint64_t Delivered = KeysDelivered;
  Idling = true;
  PollKeys();
  Idling = false;
  // New keys: the image looks at its events again. Keys it leaves queued while it waits
  // for something else must not hold the clock still.
  if (KeysDelivered != Delivered) return true;
  uint64_t Deadline = 0;
  bool Timer = NextDeadline(&Deadline);
  bool NoMoreInput = (!TerminalRaw || TerminalQuit) && Script.empty();
  // With links attached a frame can end a wait without a timer, unless the image waits
  // for a key that will never come.
  bool LinkCanEnd = !Watched.empty() && !WaitingForKeys && !TerminalQuit;
  // Ending the wait takes a timer, a key or a frame. Once the terminal user has asked to quit,
  // timers and links no longer count, but a script that still has items does.
  if ((!Timer || TerminalQuit) && NoMoreInput && !LinkCanEnd) {
    // The result is filled in first because EndRun does not return. Stopping keeps a second pass
    // from ending the run again.
    if (Run != nullptr && !Stopping) {
      Run->InputExhausted = true;
      Run->Status = EFI_ABORTED;
      Stopping = true;
      EndRun();
    }
    FailRun("the image waits for an event that can never be signalled");
    return false;
  }
  if (Config.VirtualClock && !Watched.empty()) {
    // Wait for traffic in real time; jump to the next deadline once the links are quiet.
    FollowRealTime();
    FireTimers();
    // Firing may have used up the last timer or moved the next one, so the deadline is read again
    // before it limits the wait.
    if (!NextDeadline(&Deadline)) Timer = false;
    uint64_t Wait = QuietWindow - (LinkQuiet() ? 0 : RealUnits() - LastTraffic);
    if (Timer && Deadline > VirtualNow && Deadline - VirtualNow < Wait) Wait = Deadline - VirtualNow;
    if (Timer && Deadline <= VirtualNow) Wait = 0;
    bool Traffic = PollWatched(Wait);
    FollowRealTime();
    // The clock jumps only if no handler ran and the links are quiet; otherwise a peer's answer
    // could lose to a timeout that has not passed in real time.
    if (!Traffic && Timer && LinkQuiet() && Deadline > VirtualNow) VirtualNow = Deadline;
    FireTimers();
    return true;
  }
  if (Config.VirtualClock) {
    // Without a timer, the test above has shown that the terminal or the script may still give
    // keys, so the clock stays where it is and the caller looks again.
    if (Timer) AdvanceTo(Deadline > VirtualNow ? Deadline : VirtualNow);
    return true;
  }
  // Real time: sleep until the next timer, a key on the terminal or a frame.
  int Timeout = 10;
  if (Timer) {
    uint64_t Now = NowUnits();
    // Units become milliseconds, rounded down: 45000 units give 4 ms. Less than one millisecond
    // gives 0, so the caller comes straight back.
    uint64_t Left = Deadline > Now ? (Deadline - Now) / 10000 : 0;
    if ((int)Left < Timeout) Timeout = (int)Left;
  }
  if (!Watched.empty()) {
    if (TerminalRaw) {
      // PollWatched waits on the links alone, so standard input is checked first; a key already
      // typed would otherwise wait for the timeout.
      pollfd Fd{0, POLLIN, 0};
      if (poll(&Fd, 1, 0) > 0) return true;
    }
    PollWatched((uint64_t)Timeout * 10000);
  } else if (TerminalRaw) {
    pollfd Fd{0, POLLIN, 0};
    poll(&Fd, 1, Timeout);
  } else if (Timeout > 0) {
    timespec Ts{0, (long)Timeout * 1000000};
    nanosleep(&Ts, nullptr);
  }
  return true;
}

// These functions find their state through gCore, which must be set before the first call through
// the table.
void RegisterEventServices(EFI_BOOT_SERVICES &Bs) {
  Bs.RaiseTPL = RaiseTplService;
  Bs.RestoreTPL = RestoreTplService;
  Bs.CreateEvent = BsCreateEvent;
  Bs.CreateEventEx = CreateEventExService;
  Bs.SetTimer = SetTimerService;
  Bs.WaitForEvent = WaitForEventService;
  Bs.SignalEvent = BsSignalEvent;
  Bs.CloseEvent = BsCloseEvent;
  Bs.CheckEvent = CheckEventService;
  Bs.Stall = StallService;
  Bs.GetNextMonotonicCount = GetNextMonotonicCountService;
  Bs.SetWatchdogTimer = SetWatchdogTimerService;
}

}  // namespace host
