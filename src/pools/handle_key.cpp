/*
 * Builds the pool's keys: a path in one canonical spelling plus two open flags, and a hash over
 * all three. The path is cut into elements, the redundant ones are dropped, and the rest are
 * joined into a new string. The elements are views into the caller's path, so they are valid only
 * while that path is; the key owns its joined copy.
 */
#include "pools/handle_key.h"

#include <vector>

namespace quorvelin::pools {

namespace {

constexpr std::uint64_t fnv_offset_basis = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;

std::uint64_t fnv1a_byte(std::uint64_t hash, std::uint8_t byte) {
    return (hash ^ byte) * fnv_prime;
}

std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = fnv_offset_basis;
    for (char c : text)
        hash = fnv1a_byte(hash, static_cast<std::uint8_t>(c));
    return hash;
}

std::uint64_t fnv1a(std::uint32_t value) {
    std::uint64_t hash = fnv_offset_basis;
    // Bytes go in lowest first by shifting, so the hash does not depend on the machine's byte
    // order.
    for (int shift = 0; shift < 32; shift += 8)
        hash = fnv1a_byte(hash, static_cast<std::uint8_t>(value >> shift));
    return hash;
}

void combine(std::uint64_t &seed, std::uint64_t hash) {
    // Shifting the running seed makes the order of calls matter: swapping access and disposition
    // generally gives another hash.
    seed ^= hash + 0x9e3779b9ull + (seed << 6) + (seed >> 2);
}

// Path elements. An empty element stands for one separator (a run of
// separators collapses into it); any other element is a file name.
using Elements = std::vector<std::string_view>;

constexpr std::string_view dot = ".";
constexpr std::string_view dot_dot = "..";

bool is_separator_element(std::string_view element) {
    return element.empty();
}

Elements split_elements(std::string_view path) {
    Elements elements;
    std::size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            // 'a//b' becomes 'a', '', 'b': the second slash finds a separator at the back and adds
            // nothing.
            if (elements.empty() || !is_separator_element(elements.back()))
                elements.emplace_back();
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < path.size() && path[i] != '/')
            ++i;
        elements.push_back(path.substr(start, i - start));
    }
    return elements;
}

// Drops every '.' together with the separator after it.
Elements remove_dots(const Elements &in) {
    Elements out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != dot) {
            out.push_back(in[i]);
        } else if (i + 1 < in.size()) {
            // Keeping it would leave two separators side by side: '/./a' must become '', 'a'.
            ++i;  // the separator that follows
        }
    }
    return out;
}

// The root directory is its own parent: '/../a' is '/a'.
void remove_parents_after_root(Elements &elements) {
    if (elements.empty() || !is_separator_element(elements.front()))
        return;
    // Index just past the elements to erase; the separator at 0 stays. For '/../../a' it goes 1,
    // 3, 5, which leaves '/a'; for '/..' it goes 1, 2, which leaves '/'.
    std::size_t end = 1;
    while (end < elements.size() && elements[end] == dot_dot)
        end += end + 1 < elements.size() ? 2 : 1;
    elements.erase(elements.begin() + 1, elements.begin() + static_cast<std::ptrdiff_t>(end));
}

std::string normalise(std::string_view path) {
    if (path.empty())
        return {};
    Elements elements = remove_dots(split_elements(path));
    remove_parents_after_root(elements);
    std::string result;
    result.reserve(path.size());
    for (std::string_view element : elements) {
        if (is_separator_element(element))
            result += '/';
        else
            result += element;
    }
    // './' loses all its elements; '.' keeps it distinct from the empty path, which has its own
    // meaning in a key.
    if (result.empty())
        result += '.';
    return result;
}

}  // namespace

std::size_t HandleKeyHash::operator()(const HandleKey &key) const noexcept {
    std::uint64_t seed = fnv1a(key.path);
    combine(seed, fnv1a(key.desired_access));
    combine(seed, fnv1a(key.creation_disposition));
    return static_cast<std::size_t>(seed);
}

HandleKey make_handle_key(std::string_view path, DWORD access, DWORD disposition) {
    return HandleKey{normalise(path), access, disposition};
}

}  // namespace quorvelin::pools
