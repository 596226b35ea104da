/*
 * Turns a mode string into flags, then the flags into the access and creation arguments of
 * CreateFileW. A string without r, w, a or x, or with both x and w, throws, so a parsed mode has
 * at least one of them.
 */
#include "file/open_mode.h"

#include <stdexcept>

namespace quorvelin::file {

namespace {

std::uint8_t occurs(std::string_view mode, char c) {
    return mode.find(c) != std::string_view::npos ? 1 : 0;
}

}  // namespace

OpenMode parse_open_mode(std::string_view mode) {
    OpenMode m;
    m.plus_seen = occurs(mode, '+');
    m.r_seen = occurs(mode, 'r');
    m.w_seen = occurs(mode, 'w');
    m.a_seen = occurs(mode, 'a');
    m.x_seen = occurs(mode, 'x');
    if (m.x_seen && m.w_seen) {
        throw std::invalid_argument("Invalid mode: cannot combine x and w");
    }
    m.read = m.r_seen;
    m.write = m.w_seen | m.a_seen | m.x_seen;
    m.append = m.a_seen;
    if (!(m.r_seen | m.w_seen | m.a_seen | m.x_seen)) {
        throw std::invalid_argument("Invalid mode: missing mode character");
    }
    // Checked after the refusal above, so "+" alone is no mode. For "r+" both access flags end as
    // 1 and the file must still exist.
    if (m.plus_seen) {
        m.read = 1;
        m.write = 1;
    }
    return m;
}

DWORD desired_access(const OpenMode &mode) {
    return (mode.read ? GENERIC_READ : 0) | (mode.write ? GENERIC_WRITE : 0);
}

DWORD path_disposition(const OpenMode &mode) {
    if (mode.x_seen) {
        return CREATE_NEW;
    }
    if (mode.a_seen) {
        return OPEN_ALWAYS;
    }
    return mode.w_seen ? CREATE_ALWAYS : OPEN_EXISTING;
}

// For "ax" this gives OPEN_ALWAYS where path_disposition gives CREATE_NEW.
DWORD descriptor_disposition(const OpenMode &mode) {
    if (mode.w_seen) {
        return CREATE_ALWAYS;
    }
    if (mode.a_seen) {
        return OPEN_ALWAYS;
    }
    return mode.x_seen ? CREATE_NEW : OPEN_EXISTING;
}

}  // namespace quorvelin::file
