// thumbnail.hpp: a video's title from its link, and its generated thumbnail image.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// TitleFromLink names a video after the last path segment of its link
// ("https://host/films/big_buck-bunny.mp4" gives "big buck bunny"), falling
// back to the host and then to the link itself; never empty.
std::string TitleFromLink(std::string_view link);

// ThumbnailURL is a data: URL of a small SVG image whose colours come from
// seed and whose letters are the title's initials. It loads with no network.
std::string ThumbnailURL(std::string_view seed, std::string_view title);

// PercentEncode encodes every byte but the unreserved characters of RFC 3986.
std::string PercentEncode(std::string_view text);

}  // namespace sim
