// Line and token walking for the line-oriented text formats (PCD headers and
// ascii bodies, OBJ, OFF, ASCII STL).
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/io/numparse.h"
#include "core/interrupt.h"

namespace ombrix::io {

// Splits at runs of the text separators (space, tab, LF, FF, CR).
inline void split_tokens(std::string_view line, std::vector<std::string_view>& out) {
    out.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_separator(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size()) break;
        size_t s = i;
        while (i < line.size() && !is_separator(static_cast<unsigned char>(line[i]))) ++i;
        out.push_back(line.substr(s, i - s));
    }
}

// Walks the lines of a text (up to each line feed; the last line may lack one).
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}
    // The next line and its 1-based number; false at the end.
    bool next(std::string_view* line) {
        if (pos_ >= text_.size()) return false;
        if ((number_ & 0xfff) == 0) checkpoint();
        size_t lf = text_.find('\n', pos_);
        if (lf == std::string_view::npos) lf = text_.size();
        *line = text_.substr(pos_, lf - pos_);
        pos_ = lf + 1;
        ++number_;
        return true;
    }
    // The next line holding tokens (after cutting a comment from `comment` on,
    // when it is not 0), split into `tok`; false at the end.
    bool next_tokens(std::vector<std::string_view>& tok, char comment = 0) {
        std::string_view line;
        while (next(&line)) {
            if (comment) {
                size_t c = line.find(comment);
                if (c != std::string_view::npos) line = line.substr(0, c);
            }
            split_tokens(line, tok);
            if (!tok.empty()) return true;
        }
        return false;
    }
    uint64_t number() const { return number_; }
    size_t offset() const { return pos_ < text_.size() ? pos_ : text_.size(); }

private:
    std::string_view text_;
    size_t pos_ = 0;
    uint64_t number_ = 0;
};

}  // namespace ombrix::io
