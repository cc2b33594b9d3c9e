// A PCD database: dynamic entries by local token number, each with a width
// and a build default. Reading or writing a token with another width, or a
// token the database does not hold, is an inconsistent scenario.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Base/Trace.h"

class Platform;

class PcdDatabase {
public:
  PcdDatabase(std::string Name, Trace &Log) : Name(std::move(Name)), Log(Log) {}
  void Define(uint64_t Token, unsigned Width, uint64_t Default);
  uint64_t Get(uint64_t Token, unsigned Width);
  void Set(uint64_t Token, unsigned Width, uint64_t Value);
  // The current value without a trace entry (for reports and tests).
  uint64_t Peek(uint64_t Token) const;
  bool Has(uint64_t Token) const { return Shared ? Shared->Has(Token) : Entries.count(Token) != 0; }
  bool WasSet(uint64_t Token) const;
  // Lays out the 31-slot PCD table in the platform's memory with each slot
  // bound to this database; returns the table's address.
  uint64_t Publish(Platform &Target);
  // Makes this database one with Other, as on a platform whose PEI and DXE
  // phases share one database: every access goes to Other, where a token
  // defined by both keeps its first definition, and an access of another
  // width than the entry's reads the value cut or zero-extended to the access
  // width and writes it cut to the entry's.
  void ShareWith(PcdDatabase &Other);
  // Text of a 64-bit value in the trace; pointers become names such as "pool#3".
  std::function<std::string(uint64_t)> DescribeValue;

private:
  std::string ValueText(uint64_t Value, unsigned Width) const;
  struct Entry {
    unsigned Width;
    uint64_t Default, Value;
    bool Set;
  };
  Entry &Lookup(uint64_t Token, unsigned Width, const char *Operation);
  PcdDatabase *Shared = nullptr; // where every access goes, when set
  bool MixedWidths = false;      // another database shares this one
  std::string Name;
  Trace &Log;
  std::map<uint64_t, Entry> Entries;
};
