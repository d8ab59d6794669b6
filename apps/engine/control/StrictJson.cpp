// The grammar of RFC 8259 as one loop over the bytes, with the open arrays and objects on a stack of its own,
// so a deeply nested line costs memory in proportion to its length and never the call stack.

#include "control/StrictJson.h"

#include <vector>

namespace parv::engine::control {

namespace {

class Scanner
{
public:
    explicit Scanner(QByteArrayView text) : p_(text.begin()), end_(text.end()) {}

    bool json()
    {
        space();
        if (!value())
            return false;
        space();
        return p_ == end_;
    }

private:
    bool at(char c) const { return p_ != end_ && *p_ == c; }
    bool digit() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }
    bool take(char c)
    {
        if (!at(c))
            return false;
        ++p_;
        return true;
    }
    void space()
    {
        while (at(' ') || at('\t') || at('\n') || at('\r'))
            ++p_;
    }
    void digits()
    {
        while (digit())
            ++p_;
    }

    bool literal(const char *word)
    {
        for (; *word; ++word)
            if (!take(*word))
                return false;
        return true;
    }

    // number = [ minus ] int [ frac ] [ exp ]; int = zero / ( digit1-9 *DIGIT )
    bool number()
    {
        take('-');
        if (take('0')) {
            if (digit())
                return false;
        } else if (digit()) {
            digits();
        } else {
            return false;
        }
        if (take('.')) {
            if (!digit())
                return false;
            digits();
        }
        if (take('e') || take('E')) {
            if (!take('+'))
                take('-');
            if (!digit())
                return false;
            digits();
        }
        return true;
    }

    static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    // string = quotation-mark *char quotation-mark, with no unescaped byte below 0x20.
    bool string()
    {
        if (!take('"'))
            return false;
        while (p_ != end_) {
            const unsigned char c = static_cast<unsigned char>(*p_++);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (p_ == end_)
                return false;
            const char escaped = *p_++;
            if (escaped == 'u') {
                for (int i = 0; i < 4; ++i)
                    if (p_ == end_ || !hex(*p_++))
                        return false;
            } else if (escaped != '"' && escaped != '\\' && escaped != '/' && escaped != 'b' && escaped != 'f'
                       && escaped != 'n' && escaped != 'r' && escaped != 't') {
                return false;
            }
        }
        return false;
    }

    bool scalar()
    {
        switch (p_ == end_ ? '\0' : *p_) {
        case '"':
            return string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    // One value; containers are followed with the stack instead of recursion.
    bool value()
    {
        std::vector<char> open; // '[' or '{' of each container not yet closed
        for (;;) {
            // Here a value starts (for an object: a member).
            if (at('[') || at('{')) {
                const char kind = *p_++;
                space();
                if (take(kind == '[' ? ']' : '}')) {
                    if (!next(open))
                        return false;
                } else {
                    open.push_back(kind);
                    if (kind == '{' && !member())
                        return false;
                    continue;
                }
            } else if (!scalar() || !next(open)) {
                return false;
            }
            if (open.empty())
                return true;
            if (open.back() == '{' && !member())
                return false;
        }
    }

    // After a value inside containers: closes what ends here; true when another value follows (or all closed).
    bool next(std::vector<char> &open)
    {
        for (;;) {
            if (open.empty())
                return true;
            space();
            if (take(',')) {
                space();
                return true;
            }
            if (!take(open.back() == '[' ? ']' : '}'))
                return false;
            open.pop_back();
        }
    }

    // member = string name-separator, leaving the scanner at the member's value.
    bool member()
    {
        space();
        if (!string())
            return false;
        space();
        if (!take(':'))
            return false;
        space();
        return true;
    }

    const char *p_;
    const char *end_;
};

} // namespace

bool strictJson(QByteArrayView text)
{
    return Scanner(text).json();
}

} // namespace parv::engine::control
