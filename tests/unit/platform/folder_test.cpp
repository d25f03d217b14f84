/*
 * Checks ListFiles on a real temporary folder and the pattern rule of MatchesPattern on a table.
 * ListFiles picks entries by kind and by pattern, sorts them and replaces what the caller's vector
 * held.
 */
#include "platform/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/server_process.h"

namespace {

using vesk::platform::ListFiles;
using vesk::platform::MatchesPattern;

TEST(Folder, ListsRegularFilesOnlyAndAppliesThePattern) {
  const std::string folder = vesk::test::MakeTempFolder("folder");
  ASSERT_FALSE(folder.empty());
  for (const char* name : {"b.tmp", "a.tmp", ".hidden.tmp", "c.txt", "[x].tmp"}) {
    ASSERT_TRUE(vesk::test::WriteFile(folder + "/" + name, "x"));
  }
  // The folder and the link to it end in ".tmp" and so match the pattern; only their kind keeps
  // them out. A link to a regular file is listed.
  ASSERT_EQ(mkdir((folder + "/sub.tmp").c_str(), 0777), 0);
  ASSERT_EQ(symlink((folder + "/sub.tmp").c_str(), (folder + "/dirlink.tmp").c_str()), 0);
  ASSERT_EQ(symlink((folder + "/a.tmp").c_str(), (folder + "/filelink.tmp").c_str()), 0);

  std::vector<std::string> names;
  ASSERT_TRUE(ListFiles(folder, "", names));
  // Sorted by byte value: "." comes before "[", and "[" before the small letters.
  EXPECT_EQ(names,
            (std::vector<std::string>{".hidden.tmp", "[x].tmp", "a.tmp", "b.tmp", "c.txt", "filelink.tmp"}));
  ASSERT_TRUE(ListFiles(folder + "/", "*.tmp", names));
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.tmp", "[x].tmp", "a.tmp", "b.tmp", "filelink.tmp"}));
  ASSERT_TRUE(ListFiles(folder, "?.t?t", names));
  EXPECT_EQ(names, (std::vector<std::string>{"c.txt"}));
  ASSERT_TRUE(ListFiles(folder, "[x].tmp", names));
  EXPECT_EQ(names, (std::vector<std::string>{"[x].tmp"}));
  vesk::test::RemoveTree(folder);

  // A failed listing must clear the vector, or a caller would take old names for the folder's
  // content.
  names.assign(1, "stale");
  EXPECT_FALSE(ListFiles(folder, "", names));
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(ListFiles("", "", names));
}

// "?" stands for exactly one character, so "a?" doesn't match "abc". Case counts, and brackets and
// backslashes are plain characters.
TEST(Folder, PatternRule) {
  struct {
    const char* name;
    const char* pattern;
    bool match;
  } const cases[] = {
      {"abc", "", true},      {"abc", "*", true},    {"abc", "a*", true},    {"abc", "*c", true},
      {"abc", "a?c", true},   {"abc", "a?", false},  {"abc", "ABC", false},  {".x", "*", true},
      {"a\\b", "a\\b", true}, {"ab", "a\\b", false}, {"a[1]", "a[1]", true}, {"a1", "a[1]", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesPattern(c.name, c.pattern), c.match) << c.name << " " << c.pattern;
}

}  // namespace
