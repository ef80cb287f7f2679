// The record of a running script, shared by the script runner and the script-control
// commands: the runner executes the lines, the commands move ActiveLine, keep data with
// a line and publish loop variables.
#pragma once

#include <Base.h>
#include <Library/BaseLib/LinkedList.h>
#include <Uefi.h>

// One line of a script file.
struct ShellScriptLine {
  ListLink Link;
  UINTN LineNumber;     // 1-based line of the file
  CHAR16 *LineText;     // owned
  VOID *ControlData;    // owned; kept by the script-control commands
  BOOLEAN Rearmed;      // set whenever the runner advances onto the line
  UINT8 FirstWordTags;  // kept by the line search: which control words the first word is
};

// A text substituted into every line while the script runs (the layout of an alias).
struct ScriptVariable {
  ListLink Link;
  CHAR16 *CommandString;  // the replacement
  CHAR16 *Alias;          // the text replaced
};

struct ShellScriptFile {
  CHAR16 *ScriptName;  // owned
  CHAR16 **Argv;       // owned; entries past the ninth stay NULL
  UINTN Argc;
  ListLink LineList;  // ShellScriptLine, file order
  ShellScriptLine *ActiveLine;
  ListLink VariableList;  // ScriptVariable
};

// One node of the script stack (mScriptStack, newest first).
struct ScriptStackNode {
  ListLink Link;
  ShellScriptFile *Script;
};

// A script's line list holds every line of the file. The checked list routines walk the
// whole ring on every call, which makes each pass over a long script quadratic (and a
// search from every line cubic), so the line walks step the links directly; the list is
// the script record's own and only these walks and the loader change it.
inline ShellScriptLine *ScriptLineAt(ShellScriptFile *Script, ListLink *Link) {
  return Link == &Script->LineList ? nullptr : BASE_CR(Link, ShellScriptLine, Link);
}
inline ShellScriptLine *FirstScriptLine(ShellScriptFile *Script) {
  return ScriptLineAt(Script, Script->LineList.ForwardLink);
}
inline ShellScriptLine *ScriptLineAfter(ShellScriptFile *Script, ShellScriptLine *Line) {
  return ScriptLineAt(Script, Line->Link.ForwardLink);
}
inline ShellScriptLine *ScriptLineBefore(ShellScriptFile *Script, ShellScriptLine *Line) {
  return ScriptLineAt(Script, Line->Link.BackLink);
}
