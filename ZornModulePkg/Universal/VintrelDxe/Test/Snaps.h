// The screens of a --dump-screens file: each {Snap} as its text rows (UCS-2, a cell per
// character) and attribute rows.
#pragma once

#include <HostPlatform/Platform.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace vintrel_test {

// One {Snap}: text rows (as UCS-2, a cell per character) and attribute rows.
struct Screen {
  std::vector<std::u16string> Text;
  std::vector<std::string> Attributes;
  char16_t At(size_t Column, size_t Row) const {
    return Row < Text.size() && Column < Text[Row].size() ? Text[Row][Column] : u' ';
  }
  unsigned AttributeAt(size_t Column, size_t Row) const {
    return (unsigned)std::stoul(Attributes.at(Row).substr(Column * 2, 2), nullptr, 16);
  }
  std::string Row(size_t Row) const { return host::Utf8FromUcs2(Row < Text.size() ? Text[Row] : u""); }
  // The text that starts at (Column, Row), as long as Expected.
  std::string TextAt(size_t Column, size_t Row, const std::string &Expected) const {
    std::u16string Line = Row < Text.size() ? Text[Row] : u"";
    std::u16string Want = host::Ucs2FromUtf8(Expected);
    Line.resize(std::max(Line.size(), Column + Want.size()), u' ');
    return host::Utf8FromUcs2(Line.substr(Column, Want.size()));
  }
  bool Shows(const std::string &Part) const {
    for (const std::u16string &Line : Text)
      if (host::Utf8FromUcs2(Line).find(Part) != std::string::npos) return true;
    return false;
  }
  std::string Dump() const {
    std::string Out;
    for (const std::u16string &Line : Text) Out += host::Utf8FromUcs2(Line) + "\n";
    return Out;
  }
};

inline std::vector<Screen> ReadSnaps(const std::string &Path, size_t Rows) {
  std::ifstream In(Path);
  std::vector<Screen> Snaps;
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.rfind("== snap ", 0) != 0) continue;
    Screen S;
    for (size_t I = 0; I < Rows && std::getline(In, Line); I++) S.Text.push_back(host::Ucs2FromUtf8(Line));
    for (size_t I = 0; I < Rows && std::getline(In, Line); I++) S.Attributes.push_back(Line);
    Snaps.push_back(S);
  }
  return Snaps;
}

}  // namespace vintrel_test
