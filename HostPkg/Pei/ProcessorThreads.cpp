// The machine's application processors as host threads: INIT and start-up IPIs, the
// start-up code's contract, HLT, and the role exchange between two processors.
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <thread>

#include "PeiMachine.h"

// The firmware's exchange area, opaque here: the AP entry is called with its own type.
struct MP_CPU_EXCHANGE_INFO;

namespace zorn_pei {

namespace {

// The calling thread's place in a machine: its processor, and its processor thread (none
// for the machine's first thread, which runs the boot processor's code).
struct Binding {
  const PeiMachine *Machine = nullptr;
  size_t Processor = 0;
  void *Thread = nullptr;  // PeiMachine::ApThread
};
thread_local Binding tBinding;

// The start-up code stand-in of the host flavour begins with this signature and the
// offset of the exchange area the BSP filled; its bytes are never executed.
constexpr char kStartupSignature[8] = {'Z', 'O', 'R', 'N', 'A', 'P', 'S', '1'};

// The exchange area's fields the start-up code reads, by offset (it is packed).
enum : size_t {
  kLock = 0,
  kStackStart = 8,
  kStackSize = 16,
  kCFunction = 24,
  kGdtr = 32,
  kIdtr = 42,
  kApIndex = 68,
  kEnableExecuteDisable = 92,
  kCr3 = 100,
  kInitFlag = 108,
  kCpuInfo = 116,
  kNumApsExecuting = 124,
  kCpuMpData = 132,
  kFpuInit = 140,
  kEnable5LevelPaging = 160,
};
// CPU_MP_DATA: CpuCount at 8 and the CPU_AP_DATA array at 912, whose first record's
// start-up signal pointer (at 8) marks the end of the AP stacks.
constexpr size_t kMpCpuCount = 8, kMpCpuData = 912, kApDataSignal = 8;
constexpr size_t kCpuInfoSize = 20, kCpuInfoTopOfStack = 12;
constexpr uint32_t kApInitConfig = 1;

uint64_t Load64(uintptr_t Address) {
  uint64_t Value;
  std::memcpy(&Value, reinterpret_cast<const void *>(Address), 8);
  return Value;
}
uint32_t Load32(uintptr_t Address) {
  uint32_t Value;
  std::memcpy(&Value, reinterpret_cast<const void *>(Address), 4);
  return Value;
}
uint16_t Load16(uintptr_t Address) {
  uint16_t Value;
  std::memcpy(&Value, reinterpret_cast<const void *>(Address), 2);
  return Value;
}

// The exchange area is packed: its counter is changed with locked instructions, which
// work at any alignment, as the real start-up code does.
void LockedAdd(uintptr_t Address, int64_t Delta) {
  __asm__ volatile("lock addq %1, %0"
                   : "+m"(*reinterpret_cast<volatile uint64_t *>(Address))
                   : "r"(Delta)
                   : "memory");
}

}  // namespace

size_t PeiMachine::ProcessorIndex() const {
  if (tBinding.Machine == this) return tBinding.Processor;
  return Current;
}

PeiMachine::~PeiMachine() {
  StopProcessors();
  if (tBinding.Machine == this) tBinding = {};  // a later machine may take this address
}

void PeiMachine::StopProcessors() {
  {
    std::lock_guard<std::mutex> Guard(Lock_);
    Shutdown_ = true;
  }
  Changed_.notify_all();
  for (std::unique_ptr<ApThread> &Thread : Threads_) {
    if (Thread->Thread.joinable()) Thread->Thread.join();
  }
}

bool PeiMachine::StopProcessors(std::chrono::milliseconds Limit) {
  std::unique_lock<std::mutex> Lock(Lock_);
  Shutdown_ = true;
  Changed_.notify_all();
  bool Stopped = Changed_.wait_for(Lock, Limit, [&] {
    for (const std::unique_ptr<ApThread> &Thread : Threads_)
      if (!Thread->Exited) return false;
    return true;
  });
  Lock.unlock();
  if (Stopped) StopProcessors();
  return Stopped;
}

void PeiMachine::Enter() {
  Lock_.lock();
  auto *Thread = static_cast<ApThread *>(tBinding.Machine == this ? tBinding.Thread : nullptr);
  if (Thread != nullptr && (Shutdown_ || Processors[tBinding.Processor].Inits != Thread->WakeInits)) {
    Abandon(Thread);
  }
}

// Called with the lock held; nothing on the wake's frames is unwound (firmware frames
// hold no destructors, and every model frame releases what it holds before coming here).
void PeiMachine::Abandon(ApThread *Thread) {
  Thread->Running = false;
  Changed_.notify_all();
  Lock_.unlock();
  siglongjmp(Thread->Home, 1);
}

void PeiMachine::Halt() {
  Enter();
  std::unique_lock<std::mutex> Lock(Lock_, std::adopt_lock);
  Cpu().Halts++;
  auto *Thread = static_cast<ApThread *>(tBinding.Machine == this ? tBinding.Thread : nullptr);
  if (Thread == nullptr) return;  // the boot processor's thread: HLT returns at once
  Thread->Running = false;
  Changed_.notify_all();
  // Parked until an INIT (or the end of the machine) comes.
  Changed_.wait(Lock, [&] { return Shutdown_ || Processors[tBinding.Processor].Inits != Thread->WakeInits; });
  Lock.release();
  Abandon(Thread);
}

void PeiMachine::TakeOver(uint32_t Number) {
  std::lock_guard<std::mutex> Guard(Lock_);
  if (Number >= Processors.size()) return;
  size_t Old = ProcessorIndex();
  auto *Thread = static_cast<ApThread *>(tBinding.Machine == this ? tBinding.Thread : nullptr);
  tBinding = {this, Number, Thread};
  if (Thread == nullptr) {
    MainProcessor_ = Number;
    return;
  }
  // What the new processor received before belongs to the code that ran there.
  Thread->RanStarts = Processors[Number].Starts;
  Thread->WakeInits = Processors[Number].Inits;
  RunnerOf_[Number] = Thread;
  if (RunnerOf_[Old] == Thread) RunnerOf_[Old] = nullptr;
}

// Called with the lock held, from the sender's ICR write.
void PeiMachine::IpiDeliver(uint64_t Icr, bool X2Apic) {
  uint32_t Mode = (uint32_t)(Icr >> 8) & 7;
  uint32_t Shorthand = (uint32_t)(Icr >> 18) & 3;
  bool Deassert = (Icr & (1u << 15)) != 0 && (Icr & (1u << 14)) == 0;  // level-triggered, level 0
  if ((Mode != 5 && Mode != 6) || (Mode == 5 && Deassert)) return;
  uint32_t Destination = X2Apic ? (uint32_t)(Icr >> 32) : (uint32_t)(Icr >> 56);
  size_t Sender = ProcessorIndex();
  size_t MainProcessor = MainProcessor_ == SIZE_MAX ? Current : MainProcessor_;
  bool Woken = false;
  std::vector<size_t> Reset;
  for (size_t Index = 0; Index < Processors.size() && Index < Options_.Cpus; Index++) {
    Processor &P = Processors[Index];
    bool Target = Shorthand == 0   ? (P.ApicId == Destination || (!X2Apic && Destination == 0xFF))
                  : Shorthand == 1 ? Index == Sender
                  : Shorthand == 2 ? true
                                   : Index != Sender;
    // The processor of the machine's first thread cannot be reset under it.
    if (!Target || (Index == MainProcessor && RunnerOf_[Index] == nullptr)) continue;
    if (Mode == 5) {
      P.Inits++;
      P.AwaitSipi = true;
      Reset.push_back(Index);
      continue;
    }
    if (!P.AwaitSipi) continue;  // a second start-up IPI, or one without INIT: ignored
    P.AwaitSipi = false;
    P.SipiVector = (uint32_t)(Icr & 0xFF);
    P.SipiClock = Clock;
    P.Starts++;
    Woken = true;
    if (RunnerOf_[Index] == nullptr && !Shutdown_) ApThreadStart(Index);
  }
  if (Woken || !Reset.empty()) Changed_.notify_all();
  // An INIT takes effect before the sender goes on: a processor that runs code stops at
  // its next access to the machine. Code that never reaches it holds the sender up to ten
  // seconds (long enough for a thread the host keeps waiting), then the INIT lands
  // whenever it does and the run says so.
  auto Stopped = [&] {
    for (size_t Index : Reset) {
      if (RunnerOf_[Index] != nullptr && RunnerOf_[Index]->Running && RunnerOf_[Index] != tBinding.Thread)
        return false;
    }
    return true;
  };
  if (!Stopped()) {
    std::unique_lock<std::mutex> Lock(Lock_, std::adopt_lock);
    if (!Changed_.wait_for(Lock, std::chrono::seconds(10), Stopped))
      std::fprintf(stderr, "zorn-pei: an INIT did not stop its processor within 10 s\n");
    Lock.release();
  }
}

// Called with the lock held.
void PeiMachine::ApThreadStart(size_t Processor) {
  auto Thread = std::make_unique<ApThread>();
  ApThread *Raw = Thread.get();
  RunnerOf_[Processor] = Raw;
  Threads_.push_back(std::move(Thread));
  Raw->Thread = std::thread([this, Raw, Processor] {
    tBinding = {this, Processor, Raw};
    ApThreadMain(Raw);
    std::lock_guard<std::mutex> Guard(Lock_);
    Raw->Exited = true;
    Changed_.notify_all();
  });
}

void PeiMachine::ApThreadMain(ApThread *Thread) {
  std::unique_lock<std::mutex> Lock(Lock_);
  for (;;) {
    Changed_.wait(Lock,
                  [&] { return Shutdown_ || Processors[tBinding.Processor].Starts != Thread->RanStarts; });
    if (Shutdown_) return;
    Processor &P = Processors[tBinding.Processor];
    Thread->RanStarts = P.Starts;
    Thread->WakeInits = P.Inits;
    uint32_t Vector = P.SipiVector;
    // A processor slow out of reset: its first wake waits while the boot processor's
    // timer reads move the clock.
    while (!Shutdown_ && P.Wakes == 0 && P.Inits == Thread->WakeInits &&
           Clock - P.SipiClock < Options_.ApStartDelayTicks) {
      Lock.unlock();
      std::this_thread::yield();
      Lock.lock();
    }
    if (Shutdown_) return;
    if (P.Inits != Thread->WakeInits) continue;
    Thread->Running = true;
    if (sigsetjmp(Thread->Home, 0) == 0) {
      StartupCode(Vector, Lock);
      Thread->Running = false;  // parked by the start-up code
    }
    // Here after an INIT (the lock released) or a start-up code that parked (held).
    if (!Lock.owns_lock()) Lock.lock();
  }
}

// What the start-up code does on a processor, called with the lock held: into long mode
// with the BSP's descriptor tables and page tables, a stack (taken in turn while counting,
// else by the processor's APIC id in the info array), then the FPU set-up and the AP entry.
// A processor that finds no stack parks, as the code's HLT loop does.
void PeiMachine::StartupCode(uint32_t Vector, std::unique_lock<std::mutex> &Lock) {
  auto *Thread = static_cast<ApThread *>(tBinding.Thread);
  uintptr_t Buffer = (uintptr_t)Vector << 12;
  char Signature[8];
  std::memcpy(Signature, reinterpret_cast<const void *>(Buffer), 8);
  if (std::memcmp(Signature, kStartupSignature, 8) != 0) return;  // not code this model runs
  uint32_t ExchangeOffset = Load32(Buffer + 8);
  if (ExchangeOffset < 12 || ExchangeOffset > 0x1000 - 161) return;
  uintptr_t X = Buffer + ExchangeOffset;

  Processor &P = Cpu();
  P.GdtLimit = Load16(X + kGdtr), P.GdtBase = Load64(X + kGdtr + 2);
  P.IdtLimit = Load16(X + kIdtr), P.IdtBase = Load64(X + kIdtr + 2);
  P.Cr[0] |= 0x80000003u;  // PE, MP, PG
  P.Cr[3] = Load64(X + kCr3);
  P.Cr[4] |= 0x20u | (Load64(X + kEnable5LevelPaging) & 0xFF ? 0x1000u : 0);
  CpuMsrs()[0xC0000080u] |= 0x500u | (Load64(X + kEnableExecuteDisable) & 0xFF ? 0x800u : 0);
  uint32_t Bist = P.Bist;
  uint32_t ApicId = P.ApicId;
  Lock.unlock();

  uintptr_t MpData = Load64(X + kCpuMpData);
  uint64_t Index = 0, Top = 0;
  if (Load64(X + kInitFlag) == kApInitConfig) {
    LockedAdd(X + kNumApsExecuting, 1);
    auto *ExchangeLock = reinterpret_cast<volatile uint8_t *>(X + kLock);
    while (__atomic_exchange_n(ExchangeLock, (uint8_t)0xFF, __ATOMIC_ACQUIRE) == 0xFF)
      std::this_thread::yield();
    Index = Load64(X + kApIndex) + 1;
    std::memcpy(reinterpret_cast<void *>(X + kApIndex), &Index, 8);
    __atomic_store_n(ExchangeLock, (uint8_t)0, __ATOMIC_RELEASE);
    Top = Load64(X + kStackStart) + (Index + 1) * Load64(X + kStackSize);
    // The stacks end where processor 0's start-up signal word begins.
    uintptr_t StacksEnd = Load64(Load64(MpData + kMpCpuData) + kApDataSignal);
    if (Top > StacksEnd) {
      LockedAdd(X + kNumApsExecuting, -1);
      Lock.lock();
      return;
    }
  } else {
    uint32_t Count = Load32(MpData + kMpCpuCount);
    uintptr_t Info = Load64(X + kCpuInfo);
    for (Index = 0; Index < Count && Load32(Info + Index * kCpuInfoSize) != ApicId; Index++) {
    }
    if (Index == Count) {
      Lock.lock();
      return;  // not one of the firmware's processors: stays parked
    }
    Top = Load64(Info + Index * kCpuInfoSize + kCpuInfoTopOfStack);
  }
  // The code pushes the self-test result on the AP stack, where the C entry reads it. The
  // host thread then goes on on its own stack: the sanitizers follow no stack switch.
  std::memcpy(reinterpret_cast<void *>(Top - 8), &Bist, 4);
  std::memset(reinterpret_cast<void *>(Top - 4), 0, 4);
  Lock.lock();
  P.Wakes++;
  Lock.unlock();
  (void)Thread;
  auto FpuInit = reinterpret_cast<void (*)()>(Load64(X + kFpuInit));
  using ApEntry = void(__attribute__((ms_abi)) *)(volatile MP_CPU_EXCHANGE_INFO *, UINTN);
  auto Entry = reinterpret_cast<ApEntry>(Load64(X + kCFunction));
  if (FpuInit != nullptr) FpuInit();
  Entry(reinterpret_cast<volatile MP_CPU_EXCHANGE_INFO *>(X), Index);
  // The AP entry does not return; if it did, the processor would reach the HLT loop.
  Lock.lock();
}

}  // namespace zorn_pei
