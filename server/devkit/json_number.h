#pragma once
// Integers in a peer's JSON. The JSON library turns a number into an integer type with a plain
// cast: a value outside the type is undefined behaviour and leaves garbage in the field, and a
// fraction is cut without a word. Every integer a family reads from a peer's JSON comes through
// here, and a number that does not fit is the family's bad answer, as a value of the wrong kind is.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace devkit {

// A fraction where an integer is due: a bad answer, or, where the family's format says so, the
// number cut toward zero.
enum class JsonFraction { Refuse, Cut };

// The JSON number `v` as a T; false when it is no number, lies outside T, or has a fraction that
// is refused.
template <class T>
bool JsonInteger(const nlohmann::json& v, T& out, JsonFraction fraction = JsonFraction::Refuse) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    using Limits = std::numeric_limits<T>;
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > uint64_t(Limits::max())) return false;
        out = T(u);
        return true;
    }
    if (v.is_number_integer()) {
        const int64_t i = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0 || uint64_t(i) > uint64_t(Limits::max())) return false;
        } else {
            if (i < int64_t(Limits::min()) || i > int64_t(Limits::max())) return false;
        }
        out = T(i);
        return true;
    }
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    if (fraction == JsonFraction::Cut)
        d = std::trunc(d);
    else if (d != std::trunc(d))
        return false;
    // Both bounds are exact doubles: the least value (0 or a negative power of two) and one past
    // the greatest. An infinity fails them as a NaN does.
    if (!(d >= double(Limits::min()) && d < std::ldexp(1.0, Limits::digits))) return false;
    out = T(d);
    return true;
}

// The member `key` of the object `j` as a T, `fallback` when it is absent: what the library's
// value() gives, but a number that does not fit T (JsonInteger) throws std::out_of_range. A value
// of another kind, and a `j` that is no object, throw the library's own error as before.
template <class T>
T JsonIntegerMember(const nlohmann::json& j, const char* key, T fallback,
                    JsonFraction fraction = JsonFraction::Refuse) {
    if (!j.is_object()) return j.value(key, fallback);
    const auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (!it->is_number()) return it->template get<T>();
    T out{};
    if (!JsonInteger(*it, out, fraction))
        throw std::out_of_range(std::string("number \"") + key + "\" is not an integer within its range: " +
                                it->dump());
    return out;
}

}  // namespace devkit
