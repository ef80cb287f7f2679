// Base types and helpers shared by all firmware code, in both build flavours.
// Only the compiler's own freestanding headers are used.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Supplies the fixed-width types, status codes, record helpers and report macros on which the
// firmware sources build. A status carries failure in its top bit, so one sign test in EFI_ERROR
// separates errors from success and warnings. ASSERT, ASSERT_EFI_ERROR, DEBUG and CR ask
// DebugPrintOn or DebugCodeOn at run time, so what they guard may not run at all. Failures go to
// ReportAssertionAndHalt and messages to EmitDebugMessage.
typedef uint64_t UINT64;
typedef int64_t INT64;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint8_t UINT8;
typedef int8_t INT8;
typedef char CHAR8;
typedef char16_t CHAR16;
// An unsigned char, not bool: converting a wider value keeps only its low byte, so 0x100 becomes
// FALSE. Compare with 0 before storing a masked flag.
typedef unsigned char BOOLEAN;
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef void VOID;

static_assert(sizeof(UINTN) == 8, "UINTN is 64 bits on x86-64");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is a UCS-2 unit");
static_assert(sizeof(BOOLEAN) == 1, "BOOLEAN is one byte");

#define TRUE ((BOOLEAN)(1 == 1))
#define FALSE ((BOOLEAN)(0 == 1))

#define CONST const
#define STATIC static
#define IN
#define OUT
#define OPTIONAL

// Every interface between images uses the x64 calling convention of PE images (ms_abi), in both
// flavours, so that the host platform can call a PE image and a shared object alike.
#define EFIAPI __attribute__((ms_abi))

// Variable argument lists of EFIAPI functions. Every variadic firmware routine is
// EFIAPI, so one list type serves both flavours.
typedef __builtin_ms_va_list VA_LIST;
// The ms_va builtins match the EFIAPI register and stack layout, so they belong only in functions
// declared EFIAPI.
#define VA_START(Marker, Parameter) __builtin_ms_va_start(Marker, Parameter)
// Variadic arguments narrower than int arrive promoted, so a CHAR16 or UINT8 has to be read with a
// TYPE at least as wide as int.
#define VA_ARG(Marker, TYPE) __builtin_va_arg(Marker, TYPE)
#define VA_END(Marker) __builtin_ms_va_end(Marker)
// Needed when a list is walked twice, since VA_ARG advances it; the copy needs its own VA_END.
#define VA_COPY(Dest, Start) __builtin_ms_va_copy(Dest, Start)

#define MAX_UINT8 ((UINT8)0xFF)
#define MAX_UINT16 ((UINT16)0xFFFF)
#define MAX_UINT32 ((UINT32)0xFFFFFFFF)
#define MAX_UINT64 ((UINT64)0xFFFFFFFFFFFFFFFFULL)
#define MAX_INT32 ((INT32)0x7FFFFFFF)
#define MAX_INT64 ((INT64)0x7FFFFFFFFFFFFFFFLL)
#define MAX_UINTN MAX_UINT64
#define MAX_INTN MAX_INT64
#define MAX_ADDRESS MAX_UINT64

// BIT0 to BIT31 are 32-bit unsigned, so ~BIT3 is 0xFFFFFFF7 and widens with zeros: masking a
// UINT64 with it also clears bits 32 to 63. Cast to UINT64 before inverting.
#define BIT0 0x00000001u
#define BIT1 0x00000002u
#define BIT2 0x00000004u
#define BIT3 0x00000008u
#define BIT4 0x00000010u
#define BIT5 0x00000020u
#define BIT6 0x00000040u
#define BIT7 0x00000080u
#define BIT31 0x80000000u
#define BIT63 0x8000000000000000ULL

// Right only for true arrays. A CHAR16 pointer, such as an array parameter, would give 8 / 2 = 4
// whatever the length.
#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))
#define OFFSET_OF(TYPE, Field) ((UINTN) __builtin_offsetof(TYPE, Field))
// Rounds up, for a power-of-two Alignment only. With 13 and 8, (8 - 13) & 7 is 3, giving 16; with
// 16 and 8 the addend is 0, so an aligned value stays put.
#define ALIGN_VALUE(Value, Alignment) ((Value) + (((Alignment) - (Value)) & ((Alignment) - 1)))
// The chosen argument is evaluated twice, so arguments must have no side effects; the same holds
// for MAX.
#define MIN(a, b) (((a) < (b)) ? (a) : (b))
#define MAX(a, b) (((a) > (b)) ? (a) : (b))

// The record that holds Field, given a pointer to that field.
#define BASE_CR(Record, TYPE, Field) \
  ((TYPE *)(void *)((CHAR8 *)(Record) - OFFSET_OF(TYPE, Field)))

// Four characters packed into the low 32 bits, the form of the signatures that begin
// private context records.
#define SIGNATURE_16(A, B) ((A) | ((B) << 8))
// A lands in the lowest byte, so on little-endian x86-64 the characters lie in memory in reading
// order: 'F', 'D', 'D', 'V' gives 0x56444446.
#define SIGNATURE_32(A, B, C, D) (SIGNATURE_16(A, B) | (SIGNATURE_16(C, D) << 16))
// The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
#define SIGNATURE_64(A, B, C, D, E, F, G, H) \
  (SIGNATURE_32(A, B, C, D) | ((UINT64)(SIGNATURE_32(E, F, G, H)) << 32))

//
// Status codes. Errors have the top bit set; warnings are small positive values.
//
typedef UINTN EFI_STATUS;
typedef EFI_STATUS RETURN_STATUS;

#define MAX_BIT 0x8000000000000000ULL
// ENCODE_ERROR(14), for instance, is 0x800000000000000E.
#define ENCODE_ERROR(StatusCode) ((EFI_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode) ((EFI_STATUS)(StatusCode))
// The signed cast turns the top bit into the sign. Warnings count as no error, so a caller that
// cares about them must compare the status itself.
#define EFI_ERROR(StatusCode) (((INTN)(EFI_STATUS)(StatusCode)) < 0)

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = ENCODE_ERROR(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = ENCODE_ERROR(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = ENCODE_ERROR(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = ENCODE_ERROR(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = ENCODE_ERROR(5);
inline constexpr EFI_STATUS EFI_NOT_READY = ENCODE_ERROR(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = ENCODE_ERROR(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = ENCODE_ERROR(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = ENCODE_ERROR(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = ENCODE_ERROR(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = ENCODE_ERROR(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = ENCODE_ERROR(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = ENCODE_ERROR(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = ENCODE_ERROR(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = ENCODE_ERROR(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = ENCODE_ERROR(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = ENCODE_ERROR(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = ENCODE_ERROR(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = ENCODE_ERROR(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = ENCODE_ERROR(20);
inline constexpr EFI_STATUS EFI_ABORTED = ENCODE_ERROR(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = ENCODE_ERROR(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = ENCODE_ERROR(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = ENCODE_ERROR(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = ENCODE_ERROR(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = ENCODE_ERROR(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = ENCODE_ERROR(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = ENCODE_ERROR(28);
// Numbering jumps from 28 to 31. Separately built images exchange these values, so the gap must
// stay.
inline constexpr EFI_STATUS EFI_END_OF_FILE = ENCODE_ERROR(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = ENCODE_ERROR(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = ENCODE_ERROR(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = ENCODE_ERROR(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = ENCODE_ERROR(35);
inline constexpr EFI_STATUS EFI_NETWORK_UNREACHABLE = ENCODE_ERROR(100);
inline constexpr EFI_STATUS EFI_HOST_UNREACHABLE = ENCODE_ERROR(101);
inline constexpr EFI_STATUS EFI_PROTOCOL_UNREACHABLE = ENCODE_ERROR(102);
inline constexpr EFI_STATUS EFI_PORT_UNREACHABLE = ENCODE_ERROR(103);
inline constexpr EFI_STATUS EFI_CONNECTION_FIN = ENCODE_ERROR(104);
inline constexpr EFI_STATUS EFI_CONNECTION_RESET = ENCODE_ERROR(105);
inline constexpr EFI_STATUS EFI_CONNECTION_REFUSED = ENCODE_ERROR(106);

// Warnings reuse the low numbers of errors: 1 is also the code inside EFI_LOAD_ERROR, and only the
// top bit tells them apart.
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = ENCODE_WARNING(1);
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = ENCODE_WARNING(2);
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = ENCODE_WARNING(3);
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = ENCODE_WARNING(4);
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = ENCODE_WARNING(5);
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = ENCODE_WARNING(6);
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = ENCODE_WARNING(7);

// Errors of the platform-initialisation phases: MAX_BIT | (MAX_BIT >> 2) | n.
#define ENCODE_PI_ERROR(StatusCode) ((EFI_STATUS)(MAX_BIT | (MAX_BIT >> 2) | (StatusCode)))
// The extra bit makes this 0xA000000000000001, distinct from EFI_LOAD_ERROR yet still negative for
// EFI_ERROR.
inline constexpr EFI_STATUS EFI_REQUEST_UNLOAD_IMAGE = ENCODE_PI_ERROR(1);
inline constexpr EFI_STATUS EFI_NOT_AVAILABLE_YET = ENCODE_PI_ERROR(2);

//
// GUIDs.
//
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
// The fields fill 16 bytes without padding, so comparing or copying raw bytes covers the whole
// GUID.
static_assert(sizeof(EFI_GUID) == 16);
typedef EFI_GUID GUID;

typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINT64 EFI_LBA;
typedef UINTN EFI_TPL;
// Handles and events are both plain VOID pointers, so the compiler accepts one where the other is
// expected.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;

struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};
// The members share storage. Writing v4 sets only the first 4 of the 16 bytes, and the Addr words
// give the union 4-byte alignment.
union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};
static_assert(sizeof(EFI_MAC_ADDRESS) == 32 && sizeof(EFI_IP_ADDRESS) == 16);

//
// Assertions and debug messages. The routines behind them live in DebugPortLib.
//
#define DEBUG_ERROR 0x80000000u
#define DEBUG_WARN 0x00000002u
#define DEBUG_INFO 0x00000040u
#define DEBUG_VERBOSE 0x00400000u
#define DEBUG_LOAD 0x00000004u
#define DEBUG_INIT 0x00000001u
#define DEBUG_FS 0x00000008u
// DEBUG_POOL, DEBUG_PAGE, DEBUG_DISPATCH and DEBUG_VERBOSE lie outside DEBUG_ENABLED_LEVELS, so
// DEBUG prints nothing for them alone.
#define DEBUG_POOL 0x00000010u
#define DEBUG_PAGE 0x00000020u
#define DEBUG_DISPATCH 0x00000080u
// The levels that this build sends to the debug port.
#define DEBUG_ENABLED_LEVELS 0x8000004Fu

extern "C" {
VOID EFIAPI ReportAssertionAndHalt(IN CONST CHAR8 *FileName, IN UINTN LineNumber,
                                   IN CONST CHAR8 *Description);
VOID EFIAPI EmitDebugMessage(IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...);
BOOLEAN EFIAPI DebugCodeOn(VOID);
BOOLEAN EFIAPI DebugPrintOn(VOID);
}

// The second macro level lets the argument expand first: ZORN_STRINGIFY(__LINE__) yields the line
// number as text, while this one alone would yield "__LINE__".
#define ZORN_STRINGIFY_(x) #x
#define ZORN_STRINGIFY(x) ZORN_STRINGIFY_(x)

// Expression is evaluated only while DebugPrintOn returns TRUE, so it must not do work the program
// relies on. The do-while makes the macro one statement, usable before an else.
#define ASSERT(Expression)                                                \
  do {                                                                    \
    if (DebugPrintOn() && !(Expression)) {                                \
      ReportAssertionAndHalt(__FILE__, __LINE__, #Expression);            \
    }                                                                     \
  } while (FALSE)

// StatusParameter is evaluated again for the message after the test, so pass a variable, not a
// call.
#define ASSERT_EFI_ERROR(StatusParameter)                                          \
  do {                                                                             \
    if (DebugPrintOn() && EFI_ERROR(StatusParameter)) {                            \
      EmitDebugMessage(DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n",          \
                       (EFI_STATUS)(StatusParameter));                             \
      ReportAssertionAndHalt(__FILE__, __LINE__, "!EFI_ERROR (" #StatusParameter ")"); \
    }                                                                              \
  } while (FALSE)

// Called with double parentheses, as in DEBUG((DEBUG_INFO, "text")): the inner pair becomes the
// argument list of DEBUG_PRINT_.
#define DEBUG(Expression) DEBUG_PRINT_ Expression
// A Level with several bits passes if one of them is enabled. The message arguments are not
// evaluated when the level is filtered out.
#define DEBUG_PRINT_(Level, ...)                                   \
  do {                                                             \
    if (DebugPrintOn() && (((Level) & DEBUG_ENABLED_LEVELS) != 0)) { \
      EmitDebugMessage(Level, __VA_ARGS__);                        \
    }                                                              \
  } while (FALSE)

// Opens a do and an if that DEBUG_CODE_END closes, so the two must be paired in one scope; a break
// directly between them leaves only this block.
#define DEBUG_CODE_BEGIN() \
  do {                     \
    if (DebugCodeOn()) {
#define DEBUG_CODE_END() \
  }                      \
  }                      \
  while (FALSE)

// Unlike ASSERT, this reports without asking DebugPrintOn first.
#define UNREACHABLE_ASSERT() ReportAssertionAndHalt(__FILE__, __LINE__, "((BOOLEAN)(0==1))")

// A private record reached from an embedded interface, with its signature checked.
#define CR(Record, TYPE, Field, TestSignature)                                   \
  ((DebugCodeOn() && (BASE_CR(Record, TYPE, Field)->Signature != (TestSignature))) \
       ? (ReportAssertionAndHalt(__FILE__, __LINE__, "CR has Bad Signature"),    \
          BASE_CR(Record, TYPE, Field))                                          \
       : BASE_CR(Record, TYPE, Field))
