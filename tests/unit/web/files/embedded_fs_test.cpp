#include "web/files/embedded_fs.hpp"

#include "quorrel_missing_tree.hpp"
#include "quorrel_test_tree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace web {
namespace {

namespace fs = std::filesystem;

// FilesOnDisk reads every file under dir, keyed by its path below dir.
std::map<std::string, std::string> FilesOnDisk(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(entry.path(), dir).generic_string()] = bytes.str();
  }
  return files;
}

// FilesInTree walks an embedded directory the same way, checking on the way
// that children come sorted by name in byte order and that directories hold
// no bytes.
void FilesInTree(const EmbeddedEntry& dir, const std::string& prefix,
                 std::map<std::string, std::string>& files) {
  std::string previous;
  bool first = true;
  for (const EmbeddedEntry& child : dir.Children()) {
    std::string name(child.Name());
    std::string path = prefix + name;
    EXPECT_TRUE(first || previous < name) << "children of \"" << prefix << "\" out of order: \""
                                          << previous << "\" before \"" << name << "\"";
    first = false;
    previous = name;
    if (child.IsDirectory()) {
      EXPECT_TRUE(child.Bytes().empty()) << path;
      FilesInTree(child, path + "/", files);
    } else {
      files[path] = std::string(child.Bytes());
    }
  }
}

// The generator's output is checked against the directories it was made
// from, byte for byte: names, nesting and contents, nothing more or less.
TEST(EmbeddedFSTest, TreesHoldExactlyTheFilesOnDisk) {
  struct Case {
    const char* what;
    const EmbeddedFS& tree;
    const char* root;
    fs::path dir;
  } cases[] = {
      {"test tree", CompiledTestFiles(), "testdata",
       fs::path(QUORREL_SOURCE_DIR) / "tests/unit/web/testdata/tree"},
      {"static tree", CompiledStaticFiles(), "static", fs::path(QUORREL_SOURCE_DIR) / "static"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto top = c.tree.Root().Children();
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].Name(), c.root);
    EXPECT_TRUE(top[0].IsDirectory());
    std::map<std::string, std::string> embedded;
    FilesInTree(top[0], "", embedded);
    std::map<std::string, std::string> on_disk;
    if (fs::is_directory(c.dir)) on_disk = FilesOnDisk(c.dir);
    EXPECT_EQ(embedded, on_disk);
  }
}

// A tree made from a directory that does not exist still has its root
// directory, so rooting it there works.
TEST(EmbeddedFSTest, MissingDirectoryGivesAnEmptyRoot) {
  auto sub = CompiledMissingFiles().Sub("missing");
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  EXPECT_TRUE(sub->Root().IsDirectory());
  EXPECT_TRUE(sub->Root().Children().empty());
  EXPECT_FALSE(sub->Lookup("/anything").has_value());
}

TEST(EmbeddedFSTest, Lookup) {
  auto sub = CompiledTestFiles().Sub("testdata");
  ASSERT_TRUE(sub.has_value());
  struct Case {
    std::string path;
    bool found;
    bool directory;
    std::string name;
    std::string bytes;
  } cases[] = {
      {"/", true, true, "testdata", ""},
      {"", true, true, "testdata", ""},
      {"/digits.txt", true, false, "digits.txt", "0123456789abcdefghij"},
      {"digits.txt", true, false, "digits.txt", "0123456789abcdefghij"},
      {"/plain/deeper/note.txt", true, false, "note.txt", "deep\n"},
      {"/plain/deeper", true, true, "deeper", ""},
      {"/empty.txt", true, false, "empty.txt", ""},
      {"/data.bin", true, false, "data.bin", std::string("\x00\x01\x02\xff", 4)},
      {"/q?.txt", true, false, "q?.txt", "query\n"},
      {"/x:y/inner.txt", true, false, "inner.txt", "colon\n"},
      // letter case counts
      {"/B.txt", true, false, "B.txt", "upper\n"},
      {"/b.txt", false, false, "", ""},
      {"/PLAIN/app.js", false, false, "", ""},
      // nothing below a file, no way out of the root
      {"/digits.txt/x", false, false, "", ""},
      {"/..", false, false, "", ""},
      {"/../testdata/digits.txt", false, false, "", ""},
      {"/plain/../digits.txt", false, false, "", ""},
      {"/testdata", false, false, "", ""},
      {"/nothing", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    auto entry = sub->Lookup(c.path);
    ASSERT_EQ(entry.has_value(), c.found);
    if (!entry) continue;
    EXPECT_EQ(entry->IsDirectory(), c.directory);
    EXPECT_EQ(entry->Name(), c.name);
    EXPECT_EQ(entry->Bytes(), c.bytes);
  }
}

TEST(EmbeddedFSTest, ChildrenInByteOrder) {
  auto sub = CompiledTestFiles().Sub("testdata");
  ASSERT_TRUE(sub.has_value());
  std::string names;
  for (const auto& child : sub->Root().Children()) names += std::string(child.Name()) + "|";
  // Upper case before lower case, "a b" before "a&", UTF-8 after ASCII.
  EXPECT_EQ(names,
            "<x>.html|B.txt|a b.txt|a&b.txt|a&lt.txt|caf\xc3\xa9.txt|data.bin|digits.txt|"
            "empty.txt|index-dir|plain|q?.txt|with-index|x:y|");
  auto file = sub->Lookup("/digits.txt");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->Children().empty());
  EXPECT_FALSE(file->Child("x").has_value());
}

TEST(EmbeddedFSTest, Sub) {
  const EmbeddedFS& tree = CompiledTestFiles();
  struct Case {
    std::string dir;
    bool ok;
    std::string lookup;  // a file to find in the sub-tree
  } cases[] = {
      {"testdata", true, "/digits.txt"},
      {"/testdata/", true, "/digits.txt"},
      {"testdata/plain", true, "/deeper/note.txt"},
      {"testdata/digits.txt", false, ""},
      {"nothing", false, ""},
      {"Testdata", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("dir \"" + c.dir + "\"");
    auto sub = tree.Sub(c.dir);
    ASSERT_EQ(sub.has_value(), c.ok);
    if (!sub) continue;
    EXPECT_TRUE(sub->Lookup(c.lookup).has_value());
    // Rooted means rooted: the parent is out of reach.
    EXPECT_FALSE(sub->Lookup("/testdata").has_value());
  }
  // Sub of a sub is relative to it.
  auto plain = tree.Sub("testdata")->Sub("plain");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Lookup("/app.js")->Bytes(), "const x = 1;\n");
}

}  // namespace
}  // namespace web
