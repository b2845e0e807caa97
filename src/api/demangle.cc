/*
 * Turns one mangled C++ symbol, in the Itanium ABI form that starts with _Z, into readable text in
 * the caller's buffer, without allocating. Run reads the input from left to right, first the name
 * and then the parameter types, and each parser appends its text as it consumes characters. Names
 * and types recurse into each other through template arguments. Back-references are resolved from
 * a table of spans of the text already written, so candidates must be recorded in the order the
 * ABI numbers them. A parser that returns false abandons the whole symbol.
 */
#include "api/demangle.h"

#include <cstring>

namespace {

// Candidates kept for one symbol. One more fails the symbol, since a later back-reference could
// point at an entry that was not stored.
constexpr int kMaxSubs = 64;
// Nesting of types and names; deeper input is refused rather than risking the stack.
constexpr int kMaxDepth = 32;

// One object handles one symbol: the cursor, output length, depth and candidate table are not
// reset between runs.
class Demangler {
public:
    Demangler(const char* p, size_t len, char* out, size_t cap)
        : mP(p), mEnd(p + len), mOut(out), mCap(cap) {}

    // For _ZN3foo3barEi the name gives foo::bar and the rest gives (int). A symbol with nothing
    // after its name, such as a variable, gets no parentheses. A suffix from a dot on is accepted
    // but not printed, so _Z3foov.part.0 gives foo().
    bool Run() {
        if (!Eat('_') || !Eat('Z')) {
            return false;
        }
        bool constMethod = false;
        bool isTemplate = false;
        if (!Name(false, &constMethod, &isTemplate)) {
            return false;
        }
        // Template functions encode their return type first; not covered.
        if (mP < mEnd && *mP != '.' && !isTemplate) {
            if (!Params()) {
                return false;
            }
        } else if (isTemplate && mP < mEnd && *mP != '.') {
            return false;
        }
        // The K of a const method is read inside the name but printed after the parameter list, so
        // it is carried here in a flag.
        if (constMethod) {
            Append(" const");
        }
        if (mP < mEnd && *mP != '.') {
            return false;
        }
        if (!mOk || mLen >= mCap) {
            return false;
        }
        mOut[mLen] = '\0';
        return true;
    }

private:
    bool Eat(char c) {
        if (mP < mEnd && *mP == c) {
            ++mP;
            return true;
        }
        return false;
    }
    char Peek() const { return mP < mEnd ? *mP : '\0'; }

    void Append(const char* s, size_t n) {
        // The extra 1 keeps room for the terminator Run writes. Text that does not fit is dropped
        // whole and mOk stays false, so callers need not check each append.
        if (mLen + n + 1 > mCap) {
            mOk = false;
            return;
        }
        // The source may be earlier text in mOut itself, when a substitution is replayed.
        memmove(mOut + mLen, s, n);
        mLen += n;
    }
    void Append(const char* s) { Append(s, strlen(s)); }

    // Records the output from start up to the current end as the next candidate. The call order
    // sets the numbering, so a missing or extra call would shift every later back-reference.
    void AddSub(size_t start) {
        if (mSubs >= kMaxSubs) {
            mOk = false;
            return;
        }
        mSubStart[mSubs] = start;
        mSubEnd[mSubs] = mLen;
        ++mSubs;
    }

    bool Number(size_t* n) {
        if (Peek() < '0' || Peek() > '9') {
            return false;
        }
        size_t v = 0;
        while (Peek() >= '0' && Peek() <= '9') {
            v = v * 10 + static_cast<size_t>(*mP++ - '0');
            // Checked after each digit, so a long run of digits is refused before v can overflow.
            if (v > 4096) {
                return false;
            }
        }
        *n = v;
        return true;
    }

    // Reads a length and that many characters: 3foo gives foo. The returned pointer refers to the
    // input, not the output, so it stays valid for a later constructor or destructor name.
    bool SourceName(const char** name, size_t* n) {
        size_t len = 0;
        if (!Number(&len) || len == 0 || static_cast<size_t>(mEnd - mP) < len) {
            return false;
        }
        *name = mP;
        *n = len;
        Append(mP, len);
        mP += len;
        return true;
    }

    // "S_" or "S<base-36>_" after the "S"; or one of the std abbreviations.
    bool Substitution() {
        static const struct {
            char code;
            const char* text;
        } kAbbrev[] = {{'a', "std::allocator"}, {'b', "std::basic_string"}, {'s', "std::string"},
                       {'i', "std::istream"},   {'o', "std::ostream"},      {'d', "std::iostream"}};
        for (const auto& a : kAbbrev) {
            if (Eat(a.code)) {
                Append(a.text);
                return true;
            }
        }
        // S_ is entry 0 and a number is one higher than its base-36 value: S0_ is entry 1, SA_ is
        // 11 and S10_ is 37. At the end of the input Peek gives a null character, which ends the
        // loop as a failure.
        size_t index = 0;
        if (!Eat('_')) {
            size_t seq = 0;
            while (Peek() != '_') {
                char c = Peek();
                if (c >= '0' && c <= '9') {
                    seq = seq * 36 + static_cast<size_t>(c - '0');
                } else if (c >= 'A' && c <= 'Z') {
                    seq = seq * 36 + static_cast<size_t>(c - 'A' + 10);
                } else {
                    return false;
                }
                ++mP;
            }
            ++mP;
            index = seq + 1;
        }
        if (index >= static_cast<size_t>(mSubs)) {
            return false;
        }
        size_t start = mSubStart[index];
        size_t end = mSubEnd[index];
        if (mLen + (end - start) + 1 > mCap) {
            return false;
        }
        Append(mOut + start, end - start);
        return true;
    }

    bool TemplateArgs() {
        // The caller has consumed the I. Depth is given back only on success, which is enough
        // because a failure ends the whole parse.
        if (++mDepth > kMaxDepth) {
            return false;
        }
        Append("<");
        bool first = true;
        while (!Eat('E')) {
            if (mP >= mEnd) {
                return false;
            }
            if (!first) {
                Append(", ");
            }
            first = false;
            if (Eat('L')) {
                if (!Literal()) {
                    return false;
                }
            } else if (!Type()) {
                return false;
            }
        }
        // Nested lists close as "> >", so the inner list's bracket is not joined to this one.
        if (mLen > 0 && mOut[mLen - 1] == '>') {
            Append(" ");
        }
        Append(">");
        --mDepth;
        return true;
    }

    // Reads what follows the L: b1E gives true and in5E gives -5. The type letter is checked but
    // not printed, and other kinds of literal are refused.
    bool Literal() {
        char type = Peek();
        // Stepping over the end would move mP past mEnd.
        if (type == '\0') {
            return false;
        }
        ++mP;
        bool negative = Eat('n');
        const char* digits = mP;
        while (Peek() >= '0' && Peek() <= '9') {
            ++mP;
        }
        size_t n = static_cast<size_t>(mP - digits);
        if (n == 0 || !Eat('E')) {
            return false;
        }
        if (type == 'b') {
            Append(digits[0] == '0' ? "false" : "true");
            return true;
        }
        if (strchr("ijlmstxyhac", type) == nullptr) {
            return false;
        }
        if (negative) {
            Append("-");
        }
        Append(digits, n);
        return true;
    }

    // name: nested (N...E), std (St...), substitution, or an unscoped source name. A name in
    // a type context is itself a substitution candidate.
    bool Name(bool typeContext, bool* constMethod, bool* isTemplate) {
        // Taken before any text is appended, so a recorded span covers the name from its first
        // character.
        size_t start = mLen;
        if (Eat('N')) {
            return NestedName(start, typeContext, constMethod, isTemplate);
        }
        if (Eat('S')) {
            return StdOrSubstitutedName(start, typeContext, isTemplate);
        }
        return UnscopedName(start, typeContext, isTemplate);
    }

    // After the "N": qualifiers, then pieces up to the "E". Each prefix short of the whole
    // name becomes a substitution candidate, unless it ends in a substitution.
    bool NestedName(size_t start, bool typeContext, bool* constMethod, bool* isTemplate) {
        // These qualify the method, not the name's text. Only K is reported, and only when the
        // caller asks; type contexts pass null.
        while (Peek() == 'K' || Peek() == 'V' || Peek() == 'r') {
            if (*mP == 'K' && constMethod != nullptr) {
                *constMethod = true;
            }
            ++mP;
        }
        const char* last = nullptr;
        size_t lastLen = 0;
        bool firstPiece = true;
        while (!Eat('E')) {
            if (mP >= mEnd || !mOk) {
                return false;
            }
            bool templ = false;
            bool reference = false;
            if (!NestedPiece(firstPiece, &last, &lastLen, &templ, &reference)) {
                return false;
            }
            firstPiece = false;
            // N1a1b1cE records a and then a::b here. The whole a::b::c is recorded only below, in
            // a type context.
            if (Peek() != 'E' && !reference) {
                AddSub(start);
            } else if (isTemplate != nullptr) {
                *isTemplate = templ;
            }
        }
        if (typeContext) {
            AddSub(start);
        }
        return mOk;
    }

    // One piece of a nested name: template arguments for the name so far, or "::" and the
    // next component. Constructors and destructors repeat the last source name, so it is kept.
    bool NestedPiece(bool firstPiece, const char** last, size_t* lastLen, bool* templ,
                     bool* reference) {
        if (Peek() == 'I') {
            if (firstPiece) {
                return false;
            }
            ++mP;
            if (!TemplateArgs()) {
                return false;
            }
            *templ = true;
            return true;
        }
        if (!firstPiece) {
            Append("::");
        }
        if (Eat('S')) {
            // Only std:: with the name after it can become a candidate; std alone is not recorded.
            if (Eat('t')) {
                Append("std::");
                return SourceName(last, lastLen);
            }
            if (!Substitution()) {
                return false;
            }
            // A substitution is already a candidate.
            *reference = true;
            return true;
        }
        // The digit picks a variant of the constructor and does not change the text. Template
        // arguments leave the last name alone, so N3FooIiEC1E gives Foo<int>::Foo.
        if (Peek() == 'C' && mP + 1 < mEnd && mP[1] >= '1' && mP[1] <= '3') {
            mP += 2;
            // No source name has been read yet, for example when the name opens with a
            // substitution, so there is nothing to repeat.
            if (*last == nullptr) {
                return false;
            }
            Append(*last, *lastLen);
            return true;
        }
        if (Peek() == 'D' && mP + 1 < mEnd && mP[1] >= '0' && mP[1] <= '2') {
            mP += 2;
            if (*last == nullptr) {
                return false;
            }
            Append("~");
            Append(*last, *lastLen);
            return true;
        }
        return SourceName(last, lastLen);
    }

    // After the "S": "St" and a source name, or a substitution; either may take template
    // arguments.
    bool StdOrSubstitutedName(size_t start, bool typeContext, bool* isTemplate) {
        // True while the text so far is new to the table. A plain substitution is not, but adding
        // template arguments to one makes a new candidate.
        bool candidate = false;
        if (Eat('t')) {
            Append("std::");
            const char* n = nullptr;
            size_t len = 0;
            if (!SourceName(&n, &len)) {
                return false;
            }
            candidate = true;
        } else if (!Substitution()) {
            return false;
        }
        if (Eat('I')) {
            // The template's own name must be numbered before its arguments, which may add
            // candidates: St6vectorIiE as a type records std::vector, then std::vector<int>.
            if (candidate) {
                AddSub(start);
            }
            if (!TemplateArgs()) {
                return false;
            }
            if (isTemplate != nullptr) {
                *isTemplate = true;
            }
            candidate = true;
        }
        if (typeContext && candidate) {
            AddSub(start);
        }
        return mOk;
    }

    bool UnscopedName(size_t start, bool typeContext, bool* isTemplate) {
        const char* n = nullptr;
        size_t len = 0;
        if (!SourceName(&n, &len)) {
            return false;
        }
        if (Eat('I')) {
            AddSub(start);
            if (!TemplateArgs()) {
                return false;
            }
            if (isTemplate != nullptr) {
                *isTemplate = true;
            }
        }
        if (typeContext) {
            AddSub(start);
        }
        return mOk;
    }

    // Wraps TypeInner so that its many returns share one place where the depth is restored.
    bool Type() {
        if (++mDepth > kMaxDepth) {
            return false;
        }
        bool ok = TypeInner();
        --mDepth;
        return ok;
    }

    bool TypeInner() {
        static const struct {
            char code;
            const char* text;
        } kBuiltins[] = {{'v', "void"},
                         {'b', "bool"},
                         {'c', "char"},
                         {'a', "signed char"},
                         {'h', "unsigned char"},
                         {'s', "short"},
                         {'t', "unsigned short"},
                         {'i', "int"},
                         {'j', "unsigned int"},
                         {'l', "long"},
                         {'m', "unsigned long"},
                         {'x', "long long"},
                         {'y', "unsigned long long"},
                         {'f', "float"},
                         {'d', "double"},
                         {'e', "long double"},
                         {'w', "wchar_t"},
                         {'z', "..."}};
        // Builtin types return before AddSub, because the ABI does not number them as candidates.
        for (const auto& b : kBuiltins) {
            if (Eat(b.code)) {
                Append(b.text);
                return mOk;
            }
        }
        size_t start = mLen;
        const char* suffix = nullptr;
        if (Eat('P')) {
            suffix = "*";
        } else if (Eat('R')) {
            suffix = "&";
        } else if (Eat('O')) {
            suffix = "&&";
        } else if (Eat('K')) {
            suffix = " const";
        } else if (Eat('V')) {
            suffix = " volatile";
        }
        if (suffix != nullptr) {
            // The inner type is written and recorded first, then the suffix. In _Z3fooPKcS0_ the
            // first parameter records char const as entry 0 and char const* as entry 1, so S0_
            // repeats char const*.
            if (!Type()) {
                return false;
            }
            Append(suffix);
            AddSub(start);
            return mOk;
        }
        char c = Peek();
        // Only named types are left. Function, array, pointer-to-member and template-parameter
        // encodings are refused.
        if ((c >= '1' && c <= '9') || c == 'N' || c == 'S') {
            return Name(true, nullptr, nullptr);
        }
        return false;
    }

    bool Params() {
        Append("(");
        // A lone v means no parameters and prints as (), not (void).
        if (Eat('v') && (mP >= mEnd || *mP == '.')) {
            Append(")");
            return mOk;
        }
        bool first = true;
        while (mP < mEnd && *mP != '.') {
            if (!first) {
                Append(", ");
            }
            first = false;
            if (!Type()) {
                return false;
            }
        }
        Append(")");
        return mOk;
    }

    const char* mP;
    const char* mEnd;
    char* mOut;
    size_t mCap;
    size_t mLen = 0;
    // Cleared when the output or the candidate table is full, and never set again.
    bool mOk = true;
    // Offsets into mOut rather than copies; they stay valid because output is only ever appended.
    size_t mSubStart[kMaxSubs] = {};
    size_t mSubEnd[kMaxSubs] = {};
    int mSubs = 0;
    int mDepth = 0;
};

}  // namespace

// The input needs no terminator, since len bounds it. On false, out may hold partial text without
// a terminator, so the caller must not print it.
bool DemangleInto(const char* mangled, size_t len, char* out, size_t cap) {
    if (mangled == nullptr || out == nullptr || cap == 0) {
        return false;
    }
    Demangler d(mangled, len, out, cap);
    return d.Run();
}
