// HII package formats: package lists, package headers and string packages.
#pragma once

#include <Base.h>

// Describes the byte layout of HII data so that code can walk a package list and read each record
// in place. A list header is followed by packages, each with its own length and type; a strings
// package holds string blocks, and a forms package holds IFR opcodes one after another. Opcodes
// name text by string ID, storage by store ID, and questions and forms by their own IDs, so forms
// can't be shown without the matching strings. The structs and their asserts fix the offsets on
// which such a walk depends.
typedef VOID *EFI_HII_HANDLE;
typedef CHAR16 *EFI_STRING;
typedef UINT16 EFI_STRING_ID;
typedef UINT16 EFI_QUESTION_ID;
typedef UINT16 EFI_FORM_ID;
typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_DEFAULT_ID;
typedef UINT16 EFI_IMAGE_ID;
typedef UINT16 EFI_ANIMATION_ID;

struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  // Counts the whole list, this header included; the packages follow directly after it.
  UINT32 PackageLength;
};
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);

// Bits 0-23: length including the header; bits 24-31: type.
struct EFI_HII_PACKAGE_HEADER {
  // A strings package of 52 bytes has the header value 0x04000034. With 24 bits for the length, a
  // package can't exceed 0xFFFFFF bytes.
  UINT32 Length : 24;
  UINT32 Type : 8;
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);

// A wildcard for queries over packages, not the type of a stored package.
#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
// Closes a package list; a walk stops here or at PackageLength.
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END 0xFF

#pragma pack(push, 1)
struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;           // this header, language tag included
  UINT32 StringInfoOffset;  // from the package start to the first string block
  // Starting windows for SCSU-compressed text; UCS-2 blocks don't use them.
  CHAR16 LanguageWindow[16];
  // ID of the string, in this same package, that gives the language's printable name.
  EFI_STRING_ID LanguageName;
  // The array bound is nominal. For "en-US" the tag takes 6 bytes with its NUL, so the header is
  // 46 + 6 = 52 bytes long, and sizeof must not be used to find the first block.
  CHAR8 Language[1];  // NUL-terminated RFC 4646 tag
};

// There is no common length field: the type decides what follows, so a walker has to know a
// block's layout to step over it. String IDs aren't stored with the text either; they are counted
// from 1 while walking.
struct EFI_HII_STRING_BLOCK {
  UINT8 BlockType;
};
#pragma pack(pop)
static_assert(OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);

#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
// Gives the next ID the text of an earlier string, named by its ID.
#define EFI_HII_SIBT_DUPLICATE 0x20
// Skip blocks carry a count of unused IDs, 16 bits here and 8 bits in SKIP1. A walker must add it
// to its running ID, or all later strings get wrong numbers.
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40

typedef UINT32 EFI_HII_FONT_STYLE;
struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  // Variable-length, NUL-terminated name that starts at byte 6, so an allocation has to be sized
  // from the name and not from sizeof.
  CHAR16 FontName[1];
};

//
// Forms packages: IFR opcodes. Every opcode starts with EFI_IFR_OP_HEADER; all
// multi-byte fields are little-endian and may be unaligned, so the records are packed.
//
#pragma pack(push, 1)
struct EFI_HII_FORM_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
};

// A walker reads this header, handles the opcode and advances by Length. A Length below 2 can't be
// valid, and 0 would keep the walk in place for ever.
struct EFI_IFR_OP_HEADER {
  UINT8 OpCode;
  // Seven bits limit an opcode to 127 bytes. The scope flag is the top bit of the same byte: a
  // form opcode that opens a scope starts 0x01 0x86, which is length 6 plus 0x80.
  UINT8 Length : 7;  // the whole opcode, header included
  UINT8 Scope : 1;   // opens a scope that an END opcode closes
};

struct EFI_HII_TIME {
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
};

struct EFI_HII_DATE {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
};

struct EFI_HII_REF {
  EFI_QUESTION_ID QuestionId;
  EFI_FORM_ID FormId;
  EFI_GUID FormSetGuid;
  EFI_STRING_ID DevicePath;
};

// The largest member, the reference, sets the size: 2 + 2 + 16 + 2 = 22 bytes. Read only the
// member that the accompanying type selects.
union EFI_IFR_TYPE_VALUE {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_HII_TIME time;
  EFI_HII_DATE date;
  EFI_STRING_ID string;
  EFI_HII_REF ref;
};

struct EFI_IFR_STATEMENT_HEADER {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
};

struct EFI_IFR_QUESTION_HEADER {
  EFI_IFR_STATEMENT_HEADER Header;
  // Expressions and references name the question by this ID.
  EFI_QUESTION_ID QuestionId;
  // Matches the VarStoreId of a variable store in the form set; 0 means the question has no
  // storage.
  EFI_VARSTORE_ID VarStoreId;
  // The kind of store decides which member counts: a buffer store uses the byte offset, a
  // name/value store the string ID of the name.
  union {
    EFI_STRING_ID VarName;
    UINT16 VarOffset;
  } VarStoreInfo;
  UINT8 Flags;
};

// The class GUIDs are counted in Header.Length but not in sizeof: with one GUID the opcode is 23 +
// 16 = 39 bytes long.
struct EFI_IFR_FORM_SET {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;  // bits 0-1: the number of class GUIDs that follow
  // EFI_GUID ClassGuid[];
};

struct EFI_IFR_FORM {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
};

// Closes the innermost open scope. A walker can keep a depth, adding one for each opcode with
// Scope set and taking one off here.
struct EFI_IFR_END {
  EFI_IFR_OP_HEADER Header;
};

struct EFI_IFR_DEFAULTSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  // Options and reset buttons pick a set of defaults by this number; the predefined ones are
  // EFI_HII_DEFAULT_CLASS_*.
  UINT16 DefaultId;
};

// The name starts at byte 22: "Cfg" adds 4 bytes with its NUL, for a Length of 26.
struct EFI_IFR_VARSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  // Size of the store in bytes; a question's VarOffset plus its width has to stay within it.
  UINT16 Size;
  // UINT8 Name[]: ASCII, NUL-terminated
};

struct EFI_IFR_SUBTITLE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
};

struct EFI_IFR_TEXT {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  // String shown beside the prompt as a second column.
  EFI_STRING_ID TextTwo;
};

struct EFI_IFR_RESET_BUTTON {
  EFI_IFR_OP_HEADER Header;
  // Only a statement header, so a reset button has no question ID and no storage.
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_DEFAULT_ID DefaultId;
};

struct EFI_IFR_ACTION {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_STRING_ID QuestionConfig;
};

// All four reference records use EFI_IFR_REF_OP, and only Header.Length tells them apart: 15, 17,
// 33 or 35 bytes. Each adds fields to the end of the one before, so check the length before
// reading a later field.
struct EFI_IFR_REF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
};

struct EFI_IFR_REF2 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
};

struct EFI_IFR_REF3 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
};

struct EFI_IFR_REF4 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
  // ID of a string that holds the device path as text, not the path itself.
  EFI_STRING_ID DevicePath;
};

struct EFI_IFR_CHECKBOX {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};

// The range of a one-of or numeric question: minimum, maximum and step of the width
// that the flags' low two bits choose.
union MINMAXSTEP_DATA {
  struct {
    UINT8 MinValue, MaxValue, Step;
  } u8;
  struct {
    UINT16 MinValue, MaxValue, Step;
  } u16;
  struct {
    UINT32 MinValue, MaxValue, Step;
  } u32;
  struct {
    // The union is always 24 bytes in memory because of this member, even where the opcode holds
    // only 3.
    UINT64 MinValue, MaxValue, Step;
  } u64;
};

struct EFI_IFR_ONE_OF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // The low two bits n give a width of 1 << n bytes, so data takes 3 << n. Flags 0x12 means 4-byte
  // unsigned decimal: data takes 12 bytes and Length is 14 + 12 = 26, well under the struct's 38.
  // Copying sizeof bytes would run into the next opcode.
  UINT8 Flags;
  MINMAXSTEP_DATA data;  // only the chosen width is present
};

// Laid out like a one-of, so the same width arithmetic applies; a one-of also has its options
// nested in its scope.
struct EFI_IFR_NUMERIC {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;  // only the chosen width is present
};

// Belongs to the question whose scope encloses it, a one-of or an ordered list.
struct EFI_IFR_ONE_OF_OPTION {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  // Selects the member of Value and so the length: a 16-bit number gives 6 + 2 = 8 bytes.
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;  // only the type's width is present
};

struct EFI_IFR_STRING {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 MinSize;
  // Counts characters, not bytes: a limit of 20 needs 40 bytes of CHAR16 storage.
  UINT8 MaxSize;
  UINT8 Flags;
};

struct EFI_IFR_PASSWORD {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // Sizes are 16 bits wide here but 8 bits in EFI_IFR_STRING, so the two records can't share
  // parsing code after the question header.
  UINT16 MinSize;
  UINT16 MaxSize;
};

struct EFI_IFR_DATE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};

struct EFI_IFR_TIME {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};

struct EFI_IFR_ORDERED_LIST {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // Number of elements in the stored array; their width comes from the type of the nested options.
  UINT8 MaxContainers;
  UINT8 Flags;
};

// The scope holds the condition's expression first and then the statements it governs, up to the
// matching END. While the condition is true they are hidden.
struct EFI_IFR_SUPPRESS_IF {
  EFI_IFR_OP_HEADER Header;
};

// Nested like EFI_IFR_SUPPRESS_IF, but the statements stay visible and can't be changed.
struct EFI_IFR_GRAY_OUT_IF {
  EFI_IFR_OP_HEADER Header;
};

struct EFI_IFR_TRUE {
  EFI_IFR_OP_HEADER Header;
};

struct EFI_IFR_FALSE {
  EFI_IFR_OP_HEADER Header;
};

// Compare Guid before reading anything after byte 18, since the meaning of those bytes depends on
// it; Header.Length tells how many there are.
struct EFI_IFR_GUID {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  // data of the GUID's owner
};

// GUID opcodes of the extension GUID IFR_EXTENSION_GUID: byte 18 is the extend code.
struct EFI_IFR_GUID_LABEL {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;  // EFI_IFR_EXTEND_OP_LABEL
  // Sits at the odd offset 19, which is why the record must be packed.
  UINT16 Number;
};

struct EFI_IFR_GUID_BANNER {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;  // EFI_IFR_EXTEND_OP_BANNER
  EFI_STRING_ID Title;
  UINT16 LineNumber;
  UINT8 Alignment;  // 0 left, 1 centre, 2 right
};

struct EFI_IFR_GUID_CLASS {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;  // EFI_IFR_EXTEND_OP_CLASS
  UINT16 Class;
};

struct EFI_IFR_GUID_SUBCLASS {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;  // EFI_IFR_EXTEND_OP_SUBCLASS
  UINT16 SubClass;
};
#pragma pack(pop)

static_assert(sizeof(EFI_IFR_OP_HEADER) == 2);
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11);
static_assert(sizeof(EFI_IFR_TYPE_VALUE) == 22);
static_assert(sizeof(EFI_IFR_FORM_SET) == 23);
static_assert(sizeof(EFI_IFR_FORM) == 6);
static_assert(sizeof(EFI_IFR_VARSTORE) == 22);
static_assert(sizeof(EFI_IFR_SUBTITLE) == 7);
static_assert(sizeof(EFI_IFR_TEXT) == 8);
static_assert(sizeof(EFI_IFR_RESET_BUTTON) == 8);
static_assert(sizeof(EFI_IFR_ACTION) == 15);
static_assert(sizeof(EFI_IFR_REF) == 15 && sizeof(EFI_IFR_REF2) == 17);
static_assert(sizeof(EFI_IFR_REF3) == 33 && sizeof(EFI_IFR_REF4) == 35);
static_assert(sizeof(EFI_IFR_CHECKBOX) == 14);
// Offsets are checked here, not sizes, because the tail varies in length: 2 + 11 + 1 = 14.
static_assert(OFFSET_OF(EFI_IFR_ONE_OF, data) == 14 && OFFSET_OF(EFI_IFR_NUMERIC, data) == 14);
static_assert(OFFSET_OF(EFI_IFR_ONE_OF_OPTION, Value) == 6);
static_assert(sizeof(EFI_IFR_STRING) == 16);
static_assert(sizeof(EFI_IFR_PASSWORD) == 17);
static_assert(sizeof(EFI_IFR_DATE) == 14 && sizeof(EFI_IFR_TIME) == 14);
static_assert(sizeof(EFI_IFR_ORDERED_LIST) == 15);
static_assert(sizeof(EFI_IFR_GUID) == 18);
static_assert(sizeof(EFI_IFR_GUID_LABEL) == 21 && sizeof(EFI_IFR_GUID_CLASS) == 21);
static_assert(sizeof(EFI_IFR_GUID_BANNER) == 24);

// Opcodes (EFI_IFR_*_OP).
#define EFI_IFR_FORM_OP 0x01
#define EFI_IFR_SUBTITLE_OP 0x02
#define EFI_IFR_TEXT_OP 0x03
#define EFI_IFR_IMAGE_OP 0x04
#define EFI_IFR_ONE_OF_OP 0x05
#define EFI_IFR_CHECKBOX_OP 0x06
#define EFI_IFR_NUMERIC_OP 0x07
#define EFI_IFR_PASSWORD_OP 0x08
#define EFI_IFR_ONE_OF_OPTION_OP 0x09
#define EFI_IFR_SUPPRESS_IF_OP 0x0A
#define EFI_IFR_LOCKED_OP 0x0B
#define EFI_IFR_ACTION_OP 0x0C
#define EFI_IFR_RESET_BUTTON_OP 0x0D
#define EFI_IFR_FORM_SET_OP 0x0E
#define EFI_IFR_REF_OP 0x0F
#define EFI_IFR_NO_SUBMIT_IF_OP 0x10
#define EFI_IFR_INCONSISTENT_IF_OP 0x11
#define EFI_IFR_EQ_ID_VAL_OP 0x12
#define EFI_IFR_EQ_ID_ID_OP 0x13
#define EFI_IFR_EQ_ID_VAL_LIST_OP 0x14
// Expressions are in postfix order and work on a stack: TRUE, FALSE, AND pushes two values and
// leaves FALSE.
#define EFI_IFR_AND_OP 0x15
#define EFI_IFR_OR_OP 0x16
#define EFI_IFR_NOT_OP 0x17
#define EFI_IFR_RULE_OP 0x18
#define EFI_IFR_GRAY_OUT_IF_OP 0x19
#define EFI_IFR_DATE_OP 0x1A
#define EFI_IFR_TIME_OP 0x1B
#define EFI_IFR_STRING_OP 0x1C
#define EFI_IFR_REFRESH_OP 0x1D
#define EFI_IFR_DISABLE_IF_OP 0x1E
#define EFI_IFR_ANIMATION_OP 0x1F
#define EFI_IFR_TO_LOWER_OP 0x20
#define EFI_IFR_TO_UPPER_OP 0x21
#define EFI_IFR_MAP_OP 0x22
#define EFI_IFR_ORDERED_LIST_OP 0x23
#define EFI_IFR_VARSTORE_OP 0x24
#define EFI_IFR_VARSTORE_NAME_VALUE_OP 0x25
#define EFI_IFR_VARSTORE_EFI_OP 0x26
#define EFI_IFR_VARSTORE_DEVICE_OP 0x27
#define EFI_IFR_VERSION_OP 0x28
#define EFI_IFR_END_OP 0x29
#define EFI_IFR_MATCH_OP 0x2A
#define EFI_IFR_GET_OP 0x2B
#define EFI_IFR_SET_OP 0x2C
#define EFI_IFR_READ_OP 0x2D
#define EFI_IFR_WRITE_OP 0x2E
#define EFI_IFR_EQUAL_OP 0x2F
#define EFI_IFR_NOT_EQUAL_OP 0x30
#define EFI_IFR_GREATER_THAN_OP 0x31
#define EFI_IFR_GREATER_EQUAL_OP 0x32
#define EFI_IFR_LESS_THAN_OP 0x33
#define EFI_IFR_LESS_EQUAL_OP 0x34
#define EFI_IFR_BITWISE_AND_OP 0x35
#define EFI_IFR_BITWISE_OR_OP 0x36
#define EFI_IFR_BITWISE_NOT_OP 0x37
#define EFI_IFR_SHIFT_LEFT_OP 0x38
#define EFI_IFR_SHIFT_RIGHT_OP 0x39
#define EFI_IFR_ADD_OP 0x3A
#define EFI_IFR_SUBTRACT_OP 0x3B
#define EFI_IFR_MULTIPLY_OP 0x3C
#define EFI_IFR_DIVIDE_OP 0x3D
#define EFI_IFR_MODULO_OP 0x3E
#define EFI_IFR_RULE_REF_OP 0x3F
#define EFI_IFR_QUESTION_REF1_OP 0x40
#define EFI_IFR_QUESTION_REF2_OP 0x41
#define EFI_IFR_UINT8_OP 0x42
#define EFI_IFR_UINT16_OP 0x43
#define EFI_IFR_UINT32_OP 0x44
#define EFI_IFR_UINT64_OP 0x45
#define EFI_IFR_TRUE_OP 0x46
#define EFI_IFR_FALSE_OP 0x47
#define EFI_IFR_TO_UINT_OP 0x48
#define EFI_IFR_TO_STRING_OP 0x49
#define EFI_IFR_TO_BOOLEAN_OP 0x4A
#define EFI_IFR_MID_OP 0x4B
#define EFI_IFR_FIND_OP 0x4C
#define EFI_IFR_TOKEN_OP 0x4D
#define EFI_IFR_STRING_REF1_OP 0x4E
#define EFI_IFR_STRING_REF2_OP 0x4F
#define EFI_IFR_CONDITIONAL_OP 0x50
#define EFI_IFR_QUESTION_REF3_OP 0x51
#define EFI_IFR_ZERO_OP 0x52
#define EFI_IFR_ONE_OP 0x53
#define EFI_IFR_ONES_OP 0x54
#define EFI_IFR_UNDEFINED_OP 0x55
#define EFI_IFR_LENGTH_OP 0x56
#define EFI_IFR_DUP_OP 0x57
#define EFI_IFR_THIS_OP 0x58
#define EFI_IFR_SPAN_OP 0x59
#define EFI_IFR_VALUE_OP 0x5A
#define EFI_IFR_DEFAULT_OP 0x5B
#define EFI_IFR_DEFAULTSTORE_OP 0x5C
#define EFI_IFR_FORM_MAP_OP 0x5D
#define EFI_IFR_CATENATE_OP 0x5E
#define EFI_IFR_GUID_OP 0x5F
#define EFI_IFR_SECURITY_OP 0x60
#define EFI_IFR_MODAL_TAG_OP 0x61
#define EFI_IFR_REFRESH_ID_OP 0x62
#define EFI_IFR_WARNING_IF_OP 0x63
#define EFI_IFR_MATCH2_OP 0x64

// Value types (EFI_IFR_TYPE_*): one-of options, defaults, the Callback's Type.
#define EFI_IFR_TYPE_NUM_SIZE_8 0x00
// The four number types have the same values as the EFI_IFR_NUMERIC_SIZE_* bits, so 1 << type is
// the width in bytes for types 0 to 3.
#define EFI_IFR_TYPE_NUM_SIZE_16 0x01
#define EFI_IFR_TYPE_NUM_SIZE_32 0x02
#define EFI_IFR_TYPE_NUM_SIZE_64 0x03
#define EFI_IFR_TYPE_BOOLEAN 0x04
#define EFI_IFR_TYPE_TIME 0x05
#define EFI_IFR_TYPE_DATE 0x06
#define EFI_IFR_TYPE_STRING 0x07
#define EFI_IFR_TYPE_OTHER 0x08
#define EFI_IFR_TYPE_UNDEFINED 0x09
#define EFI_IFR_TYPE_ACTION 0x0A
#define EFI_IFR_TYPE_BUFFER 0x0B
#define EFI_IFR_TYPE_REF 0x0C

// Question flags.
#define EFI_IFR_FLAG_READ_ONLY 0x01
// Makes the browser call the form's driver back about this question.
#define EFI_IFR_FLAG_CALLBACK 0x04
#define EFI_IFR_FLAG_RESET_REQUIRED 0x10
#define EFI_IFR_FLAG_REST_STYLE 0x20
#define EFI_IFR_FLAG_RECONNECT_REQUIRED 0x40
#define EFI_IFR_FLAG_OPTIONS_ONLY 0x80

// Numeric and one-of flags: the width in bits 0-1, the display form in bits 4-5.
#define EFI_IFR_NUMERIC_SIZE 0x03
#define EFI_IFR_NUMERIC_SIZE_1 0x00
#define EFI_IFR_NUMERIC_SIZE_2 0x01
#define EFI_IFR_NUMERIC_SIZE_4 0x02
#define EFI_IFR_NUMERIC_SIZE_8 0x03
#define EFI_IFR_DISPLAY 0x30
// The only signed form: minimum, maximum and value have to be compared as signed numbers.
#define EFI_IFR_DISPLAY_INT_DEC 0x00
#define EFI_IFR_DISPLAY_UINT_DEC 0x10
#define EFI_IFR_DISPLAY_UINT_HEX 0x20

#define EFI_IFR_CHECKBOX_DEFAULT 0x01
#define EFI_IFR_CHECKBOX_DEFAULT_MFG 0x02
// Same meaning as the checkbox default bits but at other positions, so the two sets can't be
// exchanged.
#define EFI_IFR_OPTION_DEFAULT 0x10
#define EFI_IFR_OPTION_DEFAULT_MFG 0x20
#define EFI_IFR_STRING_MULTI_LINE 0x01
// Bit 0x01 means something else for strings, checkboxes and subtitles; look at the opcode before
// testing it.
#define EFI_IFR_UNIQUE_SET 0x01
#define EFI_IFR_NO_EMPTY_SET 0x02
#define EFI_IFR_FLAGS_HORIZONTAL 0x01  // subtitle
#define EFI_IFR_FORM_SET_CLASS_COUNT 0x03

// Date and time flags: which parts the question keeps, and where.
#define EFI_QF_DATE_YEAR_SUPPRESS 0x01
#define EFI_QF_DATE_MONTH_SUPPRESS 0x02
#define EFI_QF_DATE_DAY_SUPPRESS 0x04
// Mask with this before comparing with a QF_DATE_STORAGE_* value, because the suppress bits share
// the byte.
#define EFI_QF_DATE_STORAGE 0x30
#define QF_DATE_STORAGE_NORMAL 0x00
#define QF_DATE_STORAGE_TIME 0x10
#define QF_DATE_STORAGE_WAKEUP 0x20
#define QF_TIME_HOUR_SUPPRESS 0x01
#define QF_TIME_MINUTE_SUPPRESS 0x02
#define QF_TIME_SECOND_SUPPRESS 0x04
#define QF_TIME_STORAGE 0x30
#define QF_TIME_STORAGE_NORMAL 0x00
#define QF_TIME_STORAGE_TIME 0x10
#define QF_TIME_STORAGE_WAKEUP 0x20

// Default stores.
#define EFI_HII_DEFAULT_CLASS_STANDARD 0x0000
#define EFI_HII_DEFAULT_CLASS_MANUFACTURING 0x0001
#define EFI_HII_DEFAULT_CLASS_SAFE 0x0002

// The extension GUID whose GUID opcodes carry labels, banners, class and subclass;
// byte 18 of such an opcode is the extend code.
#define IFR_EXTENSION_GUID                           \
  {                                                  \
    0x0F0B1735, 0x87A0, 0x4193, {                    \
      0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE \
    }                                                \
  }
// Valid only after the opcode's GUID has matched IFR_EXTENSION_GUID; other GUIDs give byte 18
// their own meaning.
#define EFI_IFR_EXTEND_OP_LABEL 0x00
#define EFI_IFR_EXTEND_OP_BANNER 0x01
#define EFI_IFR_EXTEND_OP_TIMEOUT 0x02
#define EFI_IFR_EXTEND_OP_CLASS 0x03
#define EFI_IFR_EXTEND_OP_SUBCLASS 0x04

// Form-set class GUIDs.
#define EFI_HII_PLATFORM_SETUP_FORMSET_GUID          \
  {                                                  \
    0x93039971, 0x8545, 0x4B04, {                    \
      0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E \
    }                                                \
  }
#define EFI_HII_DRIVER_HEALTH_FORMSET_GUID           \
  {                                                  \
    0xF22FC20C, 0x8CF4, 0x45EB, {                    \
      0x8E, 0x06, 0xAD, 0x4E, 0x50, 0xB9, 0x5D, 0xD3 \
    }                                                \
  }

inline EFI_GUID gIfrExtensionGuid = IFR_EXTENSION_GUID;
// A form set lists this among its class GUIDs to be offered as a platform setup page.
inline EFI_GUID gEfiHiiPlatformSetupFormsetGuid = EFI_HII_PLATFORM_SETUP_FORMSET_GUID;
inline EFI_GUID gEfiHiiDriverHealthFormsetGuid = EFI_HII_DRIVER_HEALTH_FORMSET_GUID;
