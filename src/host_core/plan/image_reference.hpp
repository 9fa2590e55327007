#pragma once
// The form of an image reference that a registry and the Docker engine accept:
//
//   reference  := name [":" tag] ["@" digest]
//   name       := [domain "/"] path            (255 characters at most)
//   domain     := host [":" port]              the first part, when it is "localhost" or
//                                              holds a "." or ":" (as registry_host reads it)
//   host       := label ("." label)* | "[" IPv6 address "]"
//   label      := [A-Za-z0-9] | [A-Za-z0-9][A-Za-z0-9-]*[A-Za-z0-9]
//   port       := [0-9]+
//   path       := component ("/" component)*
//   component  := [a-z0-9]+ (separator [a-z0-9]+)*,  separator := "." | "_" | "__" | "-"+
//   tag        := [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}
//   digest     := "sha256:" hex{64} | "sha384:" hex{96} | "sha512:" hex{128},  hex := [0-9a-f]
//
// A name of 64 lower-case hexadecimal digits alone is an image id, not a reference.

#include <optional>
#include <string>
#include <string_view>

namespace morvane::host_core::plan {

bool valid_image_reference(std::string_view image);
// What of `image` breaks that form, or none: the part that fails and, where a character
// does, which one and where ("its tag is 129 characters long", "its path holds \" \" at
// offset 1").
std::optional<std::string> image_reference_fault(std::string_view image);

}  // namespace morvane::host_core::plan
