#include "Base/Report.h"

#include <cstdio>

std::string Report::Find(const std::string &Section, const std::string &Key) const {
  for (const auto &F : Facts) {
    if (F.Section == Section && F.Key == Key) return F.Value;
  }
  return "";
}

std::string Report::Text() const {
  std::string Out, Current;
  for (const auto &F : Facts) {
    if (F.Section != Current) {
      Out += (Out.empty() ? "" : "\n") + F.Section + "\n";
      Current = F.Section;
    }
    Out += "  " + F.Key + (F.Value.empty() ? "" : ": " + F.Value) + "\n";
  }
  return Out;
}

namespace {
std::string Quote(const std::string &Text) {
  std::string Out = "\"";
  for (unsigned char C : Text) {
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += char(C);
    } else if (C < 0x20) {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\u%04x", C);
      Out += Escape;
    } else {
      Out += char(C);
    }
  }
  return Out + "\"";
}
} // namespace

std::string Report::Json() const {
  std::string Out = "[";
  for (size_t Index = 0; Index < Facts.size(); Index++) {
    const auto &F = Facts[Index];
    Out += (Index ? ",\n " : "\n ") + std::string("{\"section\": ") + Quote(F.Section) + ", \"key\": " + Quote(F.Key) +
           ", \"value\": " + Quote(F.Value) + "}";
  }
  return Out + "\n]\n";
}
