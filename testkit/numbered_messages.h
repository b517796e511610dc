// A language resource file whose texts name their numbers, so tests assert messages by number
// and arguments and never by the catalogue's wording: message 5381 with "|%1|%2" reads
// "#5381|<first>|<second>".
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "testkit/resfile_writer.h"

namespace testkit {

// Number and the placeholders that follow "#<number>" in its text.
using NumberedText = std::pair<unsigned, const char*>;

// An English UTF-8 file of the accepted version holding the given texts.
ResFileSpec numbered_messages(const std::vector<NumberedText>& texts);

// Writes the file as the English base file into a fresh directory and points the library's
// search there for the life of the object (the installation root is hidden meanwhile).
class ScopedResources {
  public:
    explicit ScopedResources(const ResFileSpec& spec);
    // No file at all: a directory that holds none.
    ScopedResources();
    ScopedResources(const ScopedResources&) = delete;
    ScopedResources& operator=(const ScopedResources&) = delete;
    const std::string& dir() const { return dir_.path(); }

  private:
    TempDir dir_;
    ScopedEnv res_;
    ScopedEnv root_;
};

}  // namespace testkit
