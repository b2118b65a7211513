// embedded_fs.cpp: lookups in the compiled-in tree.
#include "web/files/embedded_fs.hpp"

#include <boost/system/errc.hpp>

#include <algorithm>

namespace web {

std::vector<EmbeddedEntry> EmbeddedEntry::Children() const {
  std::vector<EmbeddedEntry> children;
  const EmbeddedNode& node = Node();
  if (!node.directory) return children;
  children.reserve(node.child_count);
  for (std::uint32_t i = 0; i < node.child_count; ++i) {
    // first_child counts from the start of the whole table, so each child takes the same table_
    // and can be descended into in turn.
    children.emplace_back(table_, node.first_child + i);
  }
  return children;
}

std::optional<EmbeddedEntry> EmbeddedEntry::Child(std::string_view name) const {
  const EmbeddedNode& node = Node();
  if (!node.directory) return std::nullopt;
  // The generator sorts children by name in byte order, which is the order
  // std::string_view compares in.
  const EmbeddedNode* first = table_ + node.first_child;
  const EmbeddedNode* last = first + node.child_count;
  const EmbeddedNode* found = std::lower_bound(
      first, last, name, [](const EmbeddedNode& n, std::string_view want) { return n.name < want; });
  // An empty directory has first equal to last, so the end test comes first and keeps found from
  // being read there.
  if (found == last || found->name != name) return std::nullopt;
  return EmbeddedEntry(table_, static_cast<std::uint32_t>(found - table_));
}

std::optional<EmbeddedEntry> EmbeddedFS::Lookup(std::string_view path) const {
  EmbeddedEntry entry = Root();
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    // "/css/main.css" yields "", "css" and "main.css" in turn. The last element leaves path empty,
    // which ends the loop, so "/css/" finds the same entry as "/css".
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty()) continue;  // the leading "/" (or a doubled one)
    auto child = entry.Child(element);
    // A file has no children, so a path that goes on below one ends here too.
    if (!child) return std::nullopt;
    entry = *child;
  }
  return entry;
}

boost::system::result<EmbeddedFS> EmbeddedFS::Sub(std::string_view dir) const {
  auto entry = Lookup(dir);
  if (!entry) return boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
  if (!entry->IsDirectory()) return boost::system::errc::make_error_code(boost::system::errc::not_a_directory);
  // The copy shares the whole table and only its root moves, because the nodes' child indices
  // count from the table's start and not from the root.
  EmbeddedFS sub = *this;
  sub.root_ = entry->index_;
  return sub;
}

}  // namespace web
