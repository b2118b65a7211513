// embedded_fs.hpp: the read-only tree of directories and files compiled into
// the executable. cmake/embed_tree.cmake generates the node tables; this file
// walks them.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace web {

// EmbeddedNode is one entry of a generated node table. Node 0 is the top
// directory (its name is empty); the children of a directory are the
// child_count nodes from first_child on, sorted by name in byte order. Only
// generated code writes these.
struct EmbeddedNode {
  std::string_view name;
  std::string_view bytes;  // a file's contents; empty for a directory
  std::uint32_t first_child = 0;
  std::uint32_t child_count = 0;
  bool directory = false;
};

// EmbeddedEntry is one directory or file of a tree. It points into static
// data: copying is cheap and it stays valid for the life of the program.
class EmbeddedEntry {
 public:
  constexpr EmbeddedEntry(const EmbeddedNode* table, std::uint32_t index)
      : table_(table), index_(index) {}

  std::string_view Name() const { return Node().name; }
  bool IsDirectory() const { return Node().directory; }
  // Bytes is a file's contents, straight from the compiled-in array; empty
  // for a directory.
  std::string_view Bytes() const { return Node().bytes; }

  // Children lists a directory's entries, sorted by name in byte order; a
  // file has none.
  std::vector<EmbeddedEntry> Children() const;
  // Child finds the entry of this directory with exactly this name (letter
  // case counts); none for a file or a missing name.
  std::optional<EmbeddedEntry> Child(std::string_view name) const;

 private:
  friend class EmbeddedFS;
  const EmbeddedNode& Node() const { return table_[index_]; }

  const EmbeddedNode* table_;
  std::uint32_t index_;
};

// EmbeddedFS is a tree rooted at one of its directories. It points at static
// data, so it is cheap to copy and never changes.
class EmbeddedFS {
 public:
  // table must be laid out as EmbeddedNode says and outlive every copy.
  constexpr explicit EmbeddedFS(std::span<const EmbeddedNode> table, std::uint32_t root = 0)
      : table_(table.data()), root_(root) {}

  EmbeddedEntry Root() const { return EmbeddedEntry(table_, root_); }

  // Lookup finds the entry that a cleaned path names below the root: "/" or
  // "" is the root itself, "/css/main.css" a file. Elements are matched
  // literally and case-sensitively, so "." or ".." (which no entry is called)
  // find nothing and no path leads outside the root.
  std::optional<EmbeddedEntry> Lookup(std::string_view path) const;

  // Sub is the tree rooted at the directory dir (a path as Lookup takes it);
  // an error when dir is missing or names a file.
  boost::system::result<EmbeddedFS> Sub(std::string_view dir) const;

 private:
  const EmbeddedNode* table_;
  std::uint32_t root_;
};

// The compiled-in tree: its top level holds the directory "static".
const EmbeddedFS& CompiledStaticFiles();

}  // namespace web
