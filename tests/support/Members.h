#pragma once
// Walks the members of an aggregate of shared pointers (the seams' structs) without naming them:
// the count is the most initialisers the aggregate takes, and a structured binding of that many
// hands each member to the visitor in order. Up to 32 members.
#include <cstddef>
#include <memory>

namespace qvtest {

namespace members_detail {
struct AnyPointer {
    template <class T> operator std::shared_ptr<T>() const;
};
template <class T, class... A> constexpr std::size_t count() {
    if constexpr (requires { T{A{}..., AnyPointer{}}; })
        return count<T, A..., AnyPointer>();
    else
        return sizeof...(A);
}
} // namespace members_detail

template <class T> constexpr std::size_t memberCount() { return members_detail::count<T>(); }

// Calls visit(member) for each member of `t`, in declaration order.
template <class T, class Visit> void forEachMember(const T& t, Visit&& visit) {
    constexpr std::size_t n = memberCount<T>();
    static_assert(n >= 1 && n <= 32, "forEachMember takes 1 to 32 members");
    if constexpr (n == 1) {
        const auto& [m0] = t;
        (visit(m0));
    } else if constexpr (n == 2) {
        const auto& [m0, m1] = t;
        (visit(m0), visit(m1));
    } else if constexpr (n == 3) {
        const auto& [m0, m1, m2] = t;
        (visit(m0), visit(m1), visit(m2));
    } else if constexpr (n == 4) {
        const auto& [m0, m1, m2, m3] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3));
    } else if constexpr (n == 5) {
        const auto& [m0, m1, m2, m3, m4] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4));
    } else if constexpr (n == 6) {
        const auto& [m0, m1, m2, m3, m4, m5] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5));
    } else if constexpr (n == 7) {
        const auto& [m0, m1, m2, m3, m4, m5, m6] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6));
    } else if constexpr (n == 8) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7));
    } else if constexpr (n == 9) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8));
    } else if constexpr (n == 10) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9));
    } else if constexpr (n == 11) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10));
    } else if constexpr (n == 12) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11));
    } else if constexpr (n == 13) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12));
    } else if constexpr (n == 14) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13));
    } else if constexpr (n == 15) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14));
    } else if constexpr (n == 16) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15));
    } else if constexpr (n == 17) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16));
    } else if constexpr (n == 18) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17));
    } else if constexpr (n == 19) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18));
    } else if constexpr (n == 20) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19]
                     = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18), visit(m19));
    } else if constexpr (n == 21) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                     m20] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18), visit(m19), visit(m20));
    } else if constexpr (n == 22) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                     m20, m21] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18), visit(m19), visit(m20), visit(m21));
    } else if constexpr (n == 23) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                     m20, m21, m22] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18), visit(m19), visit(m20), visit(m21), visit(m22));
    } else if constexpr (n == 24) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                     m20, m21, m22, m23] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18), visit(m19), visit(m20), visit(m21), visit(m22), visit(m23));
    } else if constexpr (n == 25) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                     m20, m21, m22, m23, m24] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18), visit(m19), visit(m20), visit(m21), visit(m22), visit(m23), visit(m24));
    } else if constexpr (n == 26) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                     m20, m21, m22, m23, m24, m25] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18), visit(m19), visit(m20), visit(m21), visit(m22), visit(m23), visit(m24),
         visit(m25));
    } else if constexpr (n == 27) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                     m20, m21, m22, m23, m24, m25, m26] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18), visit(m19), visit(m20), visit(m21), visit(m22), visit(m23), visit(m24),
         visit(m25), visit(m26));
    } else if constexpr (n == 28) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                     m20, m21, m22, m23, m24, m25, m26, m27] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18), visit(m19), visit(m20), visit(m21), visit(m22), visit(m23), visit(m24),
         visit(m25), visit(m26), visit(m27));
    } else if constexpr (n == 29) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                     m20, m21, m22, m23, m24, m25, m26, m27, m28] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18), visit(m19), visit(m20), visit(m21), visit(m22), visit(m23), visit(m24),
         visit(m25), visit(m26), visit(m27), visit(m28));
    } else if constexpr (n == 30) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                     m20, m21, m22, m23, m24, m25, m26, m27, m28, m29] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18), visit(m19), visit(m20), visit(m21), visit(m22), visit(m23), visit(m24),
         visit(m25), visit(m26), visit(m27), visit(m28), visit(m29));
    } else if constexpr (n == 31) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                     m20, m21, m22, m23, m24, m25, m26, m27, m28, m29, m30] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18), visit(m19), visit(m20), visit(m21), visit(m22), visit(m23), visit(m24),
         visit(m25), visit(m26), visit(m27), visit(m28), visit(m29), visit(m30));
    } else if constexpr (n == 32) {
        const auto& [m0, m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15, m16, m17, m18, m19,
                     m20, m21, m22, m23, m24, m25, m26, m27, m28, m29, m30, m31] = t;
        (visit(m0), visit(m1), visit(m2), visit(m3), visit(m4), visit(m5), visit(m6), visit(m7), visit(m8),
         visit(m9), visit(m10), visit(m11), visit(m12), visit(m13), visit(m14), visit(m15), visit(m16),
         visit(m17), visit(m18), visit(m19), visit(m20), visit(m21), visit(m22), visit(m23), visit(m24),
         visit(m25), visit(m26), visit(m27), visit(m28), visit(m29), visit(m30), visit(m31));
    }
}

} // namespace qvtest
