#include "pools/handle_key.h"

#include <vector>

namespace quorvelin::pools {

namespace {

constexpr std::uint64_t fnv_offset_basis = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;

std::uint64_t fnv1a_byte(std::uint64_t hash, std::uint8_t byte) {
    return (hash ^ byte) * fnv_prime;
}

std::uint64_t fnv1a(std::u16string_view text) {
    std::uint64_t hash = fnv_offset_basis;
    for (char16_t unit : text) {
        hash = fnv1a_byte(hash, static_cast<std::uint8_t>(unit & 0xFF));
        hash = fnv1a_byte(hash, static_cast<std::uint8_t>(unit >> 8));
    }
    return hash;
}

std::uint64_t fnv1a(std::uint32_t value) {
    std::uint64_t hash = fnv_offset_basis;
    for (int shift = 0; shift < 32; shift += 8)
        hash = fnv1a_byte(hash, static_cast<std::uint8_t>(value >> shift));
    return hash;
}

void combine(std::uint64_t &seed, std::uint64_t hash) {
    seed ^= hash + 0x9e3779b9ull + (seed << 6) + (seed >> 2);
}

// Path elements after the root name. An empty element stands for one separator
// (a run of separators collapses into it); any other element is a file name.
using Elements = std::vector<std::u16string_view>;

constexpr std::u16string_view dot = u".";
constexpr std::u16string_view dot_dot = u"..";

bool is_separator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool is_separator_element(std::u16string_view element) {
    return element.empty();
}

bool is_ascii_letter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// A drive ('C:') or a leading server name ('\\server'; this also covers the
// '\\?\' and '\\.\' prefixes). Returns its length, 0 when there is none.
std::size_t root_name_length(std::u16string_view path) {
    if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == u':')
        return 2;
    if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) &&
        !is_separator(path[2])) {
        std::size_t end = 3;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        return end;
    }
    return 0;
}

Elements split_elements(std::u16string_view rest) {
    Elements elements;
    std::size_t i = 0;
    while (i < rest.size()) {
        if (is_separator(rest[i])) {
            if (elements.empty() || !is_separator_element(elements.back()))
                elements.emplace_back();
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < rest.size() && !is_separator(rest[i]))
            ++i;
        elements.push_back(rest.substr(start, i - start));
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
            ++i;  // the separator that follows
        }
    }
    return out;
}

// Drops each 'name\..' pair with the separator after it. Looking back at what
// is already kept makes one pass enough: 'a\b\..\..' collapses completely.
Elements remove_parent_pairs(const Elements &in) {
    Elements out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::size_t kept = out.size();
        const bool pairs_with_name =
            in[i] == dot_dot && kept >= 2 && is_separator_element(out[kept - 1]) &&
            !is_separator_element(out[kept - 2]) && out[kept - 2] != dot_dot;
        if (!pairs_with_name) {
            out.push_back(in[i]);
            continue;
        }
        out.resize(kept - 2);
        if (i + 1 < in.size())
            ++i;  // the separator that follows
    }
    return out;
}

// Above the root directory there is no parent: '\..\a' is '\a'.
void remove_parents_after_root(Elements &elements) {
    if (elements.empty() || !is_separator_element(elements.front()))
        return;
    std::size_t end = 1;
    while (end < elements.size() && elements[end] == dot_dot)
        end += end + 1 < elements.size() ? 2 : 1;
    elements.erase(elements.begin() + 1, elements.begin() + static_cast<std::ptrdiff_t>(end));
}

void remove_separator_after_last_parent(Elements &elements) {
    const std::size_t n = elements.size();
    if (n >= 2 && is_separator_element(elements[n - 1]) && elements[n - 2] == dot_dot)
        elements.pop_back();
}

std::u16string normalise(std::u16string_view path) {
    if (path.empty())
        return {};
    const std::size_t root_length = root_name_length(path);
    std::u16string result(path.substr(0, root_length));
    for (char16_t &c : result)
        if (c == u'/')
            c = u'\\';

    Elements elements = remove_parent_pairs(remove_dots(split_elements(path.substr(root_length))));
    remove_parents_after_root(elements);
    remove_separator_after_last_parent(elements);
    for (std::u16string_view element : elements) {
        if (is_separator_element(element))
            result += u'\\';
        else
            result += element;
    }
    if (result.empty())
        result += u'.';
    return result;
}

void fold_ascii_case(std::u16string &text) {
    for (char16_t &c : text)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
}

}  // namespace

std::size_t HandleKeyHash::operator()(const HandleKey &key) const noexcept {
    std::uint64_t seed = fnv1a(key.path);
    combine(seed, fnv1a(key.desired_access));
    combine(seed, fnv1a(key.creation_disposition));
    return static_cast<std::size_t>(seed);
}

HandleKey make_handle_key(std::u16string_view path, DWORD access, DWORD disposition) {
    HandleKey key{normalise(path), access, disposition};
    fold_ascii_case(key.path);
    return key;
}

}  // namespace quorvelin::pools
