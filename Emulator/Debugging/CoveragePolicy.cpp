/*
 * Reads a YAML coverage policy into minimum percentages by image and a list of excused blocks,
 * which Coverage then applies. Structural mistakes are reported here against their place in the
 * file; whether an entry matches a real block is only found out by Coverage::Excuse.
 */
#include "Debugging/CoveragePolicy.h"

#include "Base/BoardError.h"
#include "BoardFiles/BoardFile.h"

// Coverage trims source lines with this too, so indentation and line endings don't affect a match:
// "  if (x)\r" becomes "if (x)".
std::string TrimmedLine(const std::string &Text) {
  const size_t First = Text.find_first_not_of(" \t");
  if (First == std::string::npos) return "";
  return Text.substr(First, Text.find_last_not_of(" \t\r") - First + 1);
}

CoveragePolicy CoveragePolicy::Load(const std::string &Path) {
  YAML::Node Root;
  try {
    Root = YAML::LoadFile(Path);
  } catch (const YAML::Exception &Error) {
    throw BoardError(Path + ": " + Error.what());
  }
  BoardFileReader R(Path);
  R.Keys(Root, "the coverage policy", {"minimum", "excused"});
  CoveragePolicy Policy;
  const YAML::Node Minimum = Root["minimum"];
  if (!Minimum || !Minimum.IsMap()) R.Fail(Root, "expected 'minimum', a map of image file name to percent");
  for (const auto &Item : Minimum)
    Policy.MinimumPercent[R.Text(Item.first, "an image file name")] =
        unsigned(R.Number(Item.second, "the least percent of blocks run", 100));
  const YAML::Node Excused = Root["excused"];
  // The list may be left out, and the loop then has nothing to visit.
  if (Excused && !Excused.IsSequence()) R.Fail(Excused, "expected a list of excused blocks");
  for (const auto &Entry : Excused) {
    R.Keys(Entry, "an excused block", {"images", "function", "line", "at", "reason"});
    ExcusedBlocks E;
    // Kept with the entry because Coverage names this place in its messages after the YAML is
    // gone.
    E.Where = R.Where(Entry);
    const YAML::Node Images = Entry["images"];
    if (!Images || !Images.IsSequence() || Images.size() == 0)
      R.Fail(Entry, "expected 'images', the list of image files the blocks are in");
    for (const auto &Image : Images)
      E.Images.push_back(R.Text(Image, "an image file name"));
    for (const char *Key : {"function", "reason"})
      if (!Entry[Key]) R.Fail(Entry, std::string("expected '") + Key + "' in an excused block");
    E.Function = R.Text(Entry["function"], "the function");
    if (Entry["line"]) {
      E.Line = TrimmedLine(R.Text(Entry["line"], "the source line"));
      // An empty Line means any line to Coverage::Excuse, so a blank one here would silently widen
      // the excuse to the whole function.
      if (E.Line.empty()) R.Fail(Entry["line"], "expected the text of a source line");
    }
    E.Reason = TrimmedLine(R.Text(Entry["reason"], "the reason"));
    // Optional; together with a line, a block must match both.
    if (Entry["at"]) E.Offset = R.Number(Entry["at"], "the block's offset in its function");
    if (E.Reason.empty()) R.Fail(Entry["reason"], "expected why no caller reaches the blocks");
    Policy.Excused.push_back(std::move(E));
  }
  return Policy;
}
