// The text of OPL model and data files, whatever their encoding, and the files
// an `include` may read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qcore.hpp"

namespace qc::sources {

// The largest model, data or included file read: a device that never ends
// (/dev/zero) or a file named by mistake is an error, not memory used up.
constexpr size_t kMaxSourceBytes = size_t(256) << 20;

// The file's bytes as UTF-8 text: a UTF-8 or UTF-16 byte order mark is
// honoured (and dropped); valid UTF-8 is kept; anything else is read as
// Windows-1252 (what Windows editors write), with one warning naming `name`.
std::string decode_source(std::string_view raw, const std::string &name);

// Where `include` may read: under one of `roots` (canonical folders); empty
// roots allow any file.
struct IncludePolicy {
    std::vector<std::filesystem::path> roots;
    bool none = false;  // no file at all (a model written by a generative service)
    bool allows(const std::filesystem::path &canonical) const;
    // the roots as a message lists them
    std::string shown() const;
};

// The policy of a compile: the folders of the model and data files (the files
// named by the user) and the folders `extra` allows besides; "*" in `extra`
// allows any file, "-" none.
IncludePolicy include_policy(const std::string &model_name, const std::vector<std::string> &data_names,
                             const std::vector<std::string> &extra);

// The text of an included file, decoded as above. `fail(message)` raises at
// the include's file name (a file outside the policy's folders, not a regular
// file, too large or unreadable).
template <class Fail>
std::string read_included(const std::filesystem::path &target, const std::filesystem::path &canonical,
                          const IncludePolicy &policy, const std::string &written, Fail fail);

// Where `target` is not there and exactly one entry of its folder has its name but for the case of its
// letters (a model written on a file system that ignores case), that entry; else nothing.
std::optional<std::filesystem::path> other_case(const std::filesystem::path &target);

// The warning that `written` was read as `found`, the one entry of its folder of that name but for case.
std::string other_case_read(const std::string &written, const std::filesystem::path &found);

// The reading itself; an empty optional's reason in `why`.
bool read_bounded(const std::filesystem::path &target, std::string &out, std::string &why);

template <class Fail>
std::string read_included(const std::filesystem::path &target, const std::filesystem::path &canonical,
                          const IncludePolicy &policy, const std::string &written, Fail fail) {
    if (policy.none) fail("'include' is not allowed here (a generated model must be self-contained)");
    if (!policy.allows(canonical))
        fail("'" + written + "' is outside the folders a model may include from (" + policy.shown() +
             "); allow its folder with --include-dir");
    std::string raw, why;
    if (!read_bounded(target, raw, why)) fail("cannot read the included file '" + written + "': " + why);
    return decode_source(raw, target.string());
}

}  // namespace qc::sources
