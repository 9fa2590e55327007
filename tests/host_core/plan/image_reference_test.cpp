// Image references as a registry and the engine accept them, read the way the pull reads
// the registry part.

#include <gtest/gtest.h>

#include <string>

#include "host_core/plan/image_reference.hpp"

namespace morvane::host_core::plan {
namespace {

TEST(ImageReference, IsTheFormARegistryAccepts) {
    const std::string hex64(64, 'a');
    const std::string name255 = "reg.example/" + std::string(243, 'n');
    const struct {
        std::string image;
        bool valid;
    } cases[] = {
        {"redis", true},
        {"alpine:3", true},
        {"library/alpine", true},
        {"reg.example/team/app:1", true},
        {"localhost:5000/app", true},
        {"localhost/morvane-dpod-test:1", true},
        {"127.0.0.1:5391/team/app@sha256:" + hex64, true},
        {"app:1.0-rc_1@sha512:" + std::string(128, 'f'), true},
        {"app@sha384:" + std::string(96, '0'), true},
        {"[::1]:5000/app:v1", true},
        {"Reg.Example/app", true},  // a registry host is not case-sensitive
        {"a__b/c-d/e.f---g:_x", true},
        {"app:" + std::string(128, 't'), true},
        {name255, true},
        {"localhost:5000", true},  // the image localhost with the tag 5000
        {"", false},
        {"localhost/", false},
        {"localhost/" + std::string(7'600, 'a'), false},
        {name255 + "n", false},
        {"App", false},
        {"myhost/App", false},
        {"MyHost/app", false},  // not a registry as the pull reads it, so a repository
        {"LOCALHOST/app", false},
        {"-app", false},
        {"app-", false},
        {"a..b", false},
        {"a___b", false},
        {"/app", false},
        {"app/", false},
        {"a//b", false},
        {"app with blank", false},
        {"app\n", false},
        {"app:", false},
        {"app:-x", false},
        {"app:" + std::string(129, 't'), false},
        {"reg.example/app:1:2", false},
        {"app@sha256:abc", false},
        {"app@sha256:" + std::string(129, 'a'), false},
        {"app@256:" + hex64, false},
        {"app@sha512:" + std::string(128, 'F'), false},  // the engine takes lower-case hex only
        {"app@sha512:" + hex64, false},
        {"app@sha256:" + std::string(128, 'a'), false},
        {"app@md5:" + std::string(32, 'a'), false},
        {"app@" + std::string(7'600'000, 'a') + ":" + hex64, false},
        {"app@sha256:" + hex64 + "@sha256:" + hex64, false},
        {"app@:" + hex64, false},
        {"reg.example:/app", false},
        {"reg.example:5x/app", false},
        {"-reg.example/app", false},
        {"reg..example/app", false},
        {"reg.example-/app", false},
        {"[::1/app", false},
        {"[]:5000/app", false},
        {"[::g]/app", false},
        {hex64, false},  // an image id
        {hex64 + ":1", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_image_reference(c.image), c.valid) << c.image.substr(0, 80);
    }
}

}  // namespace
}  // namespace morvane::host_core::plan
