/* Checks of the session body, which cannot use gtest from C: a failed check marks the result
 * and keeps the first failure's text, so the session runs on and still closes its handles. */
#ifndef VEX_TESTS_E2E_E2E_CHECK_H
#define VEX_TESTS_E2E_E2E_CHECK_H

#include <stdio.h>

#include "api_e2e_body.h"

static inline void e2e_fail(e2e_result* out, const char* what) {
    if (out->ok) {
        out->ok = 0;
        snprintf(out->message, sizeof(out->message), "%s", what);
    }
}

#define E2E_EXPECT(out, condition, what) \
    do {                                 \
        if (!(condition)) {              \
            e2e_fail((out), (what));     \
        }                                \
    } while (0)

#endif
