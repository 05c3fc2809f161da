/*
 * Wraps libvterm as a terminal that a test can read: program output goes in through feed, and
 * cells come back as UTF-8 text and PC colours. What no cell shows, such as cursor visibility,
 * mouse mode, bells and lines scrolled off the top, arrives through callbacks and is kept in
 * members. Bytes the terminal sends back, be they replies, keys or mouse reports, leave through
 * answer_. Positions count from 1 here and from 0 in libvterm, so 1 is added or taken off wherever
 * they cross.
 */
#include "vterm_screen.h"

#include <vterm.h>

#include <cstdint>
#include <stdexcept>

namespace test_support {

namespace {

// SGR colour n (0-7) is the PC's colour PC_OF_ANSI[n]: the two orders differ
// in blue and red (and so in cyan and yellow).
constexpr int PC_OF_ANSI[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The default is tested first, because libvterm keeps that flag beside the colour's own kind.
// Direct RGB colours and palette entries above 15 have no PC number and give OTHER_COLOUR.
int pc_colour(const VTermColor& colour, bool background) {
    if (background ? VTERM_COLOR_IS_DEFAULT_BG(&colour) : VTERM_COLOR_IS_DEFAULT_FG(&colour))
        return vterm_screen::DEFAULT_COLOUR;
    if (!VTERM_COLOR_IS_INDEXED(&colour) || colour.indexed.idx > 15) return vterm_screen::OTHER_COLOUR;
    int index = colour.indexed.idx;
    // Bit 3, the bright half of the palette, is kept and only the low three bits are mapped: 12
    // becomes 8 | PC_OF_ANSI[4] = 9.
    return (index & 8) | PC_OF_ANSI[index & 7];
}

// The lead byte tells the length, and each further byte carries six bits: U+2588 becomes E2 96 88.
// Callers must stop at libvterm's UINT32_MAX marker, which is no character.
void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

// Nested in the class so that these plain functions, which a C library can call, reach its private
// members. user is the vterm_screen given at registration; returning 1 tells libvterm that the
// event was handled.
struct vterm_screen::callbacks {
    static int settermprop(VTermProp prop, VTermValue* value, void* user) {
        auto* self = static_cast<vterm_screen*>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = value->boolean != 0;
        if (prop == VTERM_PROP_REVERSE) self->reverse_screen_ = value->boolean != 0;
        // A shape that is neither underline nor left bar is taken as a block.
        if (prop == VTERM_PROP_CURSORSHAPE)
            self->cursor_shape_ = value->number == VTERM_PROP_CURSORSHAPE_UNDERLINE ? shape::underline
                                  : value->number == VTERM_PROP_CURSORSHAPE_BAR_LEFT ? shape::bar
                                                                                     : shape::block;
        if (prop == VTERM_PROP_MOUSE) self->mouse_mode_ = value->number;
        return 1;
    }
    static int bell(void* user) {
        ++static_cast<vterm_screen*>(user)->bells_;
        return 1;
    }
    static int sb_pushline(int cols, const VTermScreenCell* cells, void* user) {
        std::string line;
        for (int i = 0; i < cols; ++i) {
            // A cell never written to holds no character; a space stands for it, so that what
            // follows keeps its column.
            if (cells[i].chars[0] == 0) {
                line += ' ';
                continue;
            }
            for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cells[i].chars[k] != 0 && cells[i].chars[k] != UINT32_MAX; ++k)
                append_utf8(line, cells[i].chars[k]);
        }
        // For a blank line find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole line
        // is erased and an empty one is stored.
        line.erase(line.find_last_not_of(' ') + 1);
        static_cast<vterm_screen*>(user)->history_.push_back(line);
        return 1;
    }
    static const VTermScreenCallbacks table;
};

// The entries go by position in libvterm's struct; null ones are events not listened to. The last
// is the request to give back a scrolled-off line, so history_ only grows here.
const VTermScreenCallbacks vterm_screen::callbacks::table = {
    nullptr, nullptr, nullptr, &vterm_screen::callbacks::settermprop, &vterm_screen::callbacks::bell,
    nullptr, &vterm_screen::callbacks::sb_pushline, nullptr,
};

vterm_screen::vterm_screen(int columns, int rows)
    : vt_(vterm_new(rows, columns)), columns_(columns), rows_(rows) {
    // The destructor does not run when a constructor throws, and there is nothing to free yet.
    if (vt_ == nullptr) throw std::runtime_error("vterm_new failed");
    vterm_set_utf8(vt_, 1);
    // The screen belongs to vt_ and is freed with it.
    screen_ = vterm_obtain_screen(vt_);
    // libvterm keeps this pointer, here and for the output below, so the object must stay at its
    // address as long as vt_ lives.
    vterm_screen_set_callbacks(screen_, &callbacks::table, this);
    // Without this libvterm has no second buffer, and a program's switch to the alternate screen
    // would not take place.
    vterm_screen_enable_altscreen(screen_, 1);
    // The lambda captures nothing, so it converts to the C function pointer wanted here. While
    // answer_ is empty, the bytes are dropped.
    vterm_output_set_callback(
        vt_,
        [](const char* bytes, size_t length, void* user) {
            auto* self = static_cast<vterm_screen*>(user);
            if (self->answer_) self->answer_(std::string_view(bytes, length));
        },
        this);
    // Comes after the callbacks are set, so that the starting cursor properties the reset reports
    // reach the members.
    vterm_screen_reset(screen_, 1);
}

vterm_screen::~vterm_screen() { vterm_free(vt_); }

void vterm_screen::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        size_t taken = vterm_input_write(vt_, bytes.data(), bytes.size());
        // Without progress the loop would never end, so this is an error.
        if (taken == 0) throw std::runtime_error("vterm took no input");
        bytes.remove_prefix(taken);
    }
}

// What is sent depends on the keypad mode the program has set: the plain character or an escape
// sequence. '7' is sent as VTERM_KEY_KP_0 + 7, which relies on the ten digit keys being
// consecutive.
void vterm_screen::press_keypad(char key) {
    if (key == '\r') {
        vterm_keyboard_key(vt_, VTERM_KEY_KP_ENTER, VTERM_MOD_NONE);
    } else if (key >= '0' && key <= '9') {
        vterm_keyboard_key(vt_, static_cast<VTermKey>(VTERM_KEY_KP_0 + (key - '0')), VTERM_MOD_NONE);
    } else {
        throw std::invalid_argument("no such keypad key");
    }
}

void vterm_screen::click(int column, int row) {
    check(column, row);
    // libvterm (0.1) reports a click whatever its mode; a terminal does not.
    if (mouse_mode_ == VTERM_PROP_MOUSE_NONE) return;
    // The button report carries the position of the last move, so the move must come first.
    // libvterm takes the row before the column.
    vterm_mouse_move(vt_, row - 1, column - 1, VTERM_MOD_NONE);
    vterm_mouse_button(vt_, 1, true, VTERM_MOD_NONE);
    vterm_mouse_button(vt_, 1, false, VTERM_MOD_NONE);
}

// columns_ and rows_ must follow libvterm's size, because check and row_text go by them.
void vterm_screen::resize(int columns, int rows) {
    vterm_set_size(vt_, rows, columns);
    columns_ = columns;
    rows_ = rows;
}

// On an 80 by 25 terminal column 80 passes, while 0 and 81 throw.
void vterm_screen::check(int column, int row) const {
    if (column < 1 || column > columns_ || row < 1 || row > rows_)
        throw std::out_of_range("cell outside the terminal: " + std::to_string(column) + "," + std::to_string(row));
}

namespace {

// Takes positions from 1 that the caller has checked. The cell starts zeroed, so one that libvterm
// does not fill in reads as blank.
VTermScreenCell cell_at(VTermScreen* screen, int column, int row) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen, VTermPos{row - 1, column - 1}, &cell);
    return cell;
}

}  // namespace

// Returns the character with its combining marks. A blank cell and the right half of a wide
// character both give a space.
std::string vterm_screen::glyph(int column, int row) const {
    check(column, row);
    VTermScreenCell cell = cell_at(screen_, column, row);
    std::string out;
    // The cell right of a wide character holds a marker, not a character.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0 && cell.chars[i] != UINT32_MAX; ++i)
        append_utf8(out, cell.chars[i]);
    return out.empty() ? " " : out;
}

// This is the colour set for the cell; reverse video, of the cell or of the whole screen, is not
// worked in.
int vterm_screen::foreground(int column, int row) const {
    check(column, row);
    return pc_colour(cell_at(screen_, column, row).fg, false);
}

int vterm_screen::background(int column, int row) const {
    check(column, row);
    return pc_colour(cell_at(screen_, column, row).bg, true);
}

bool vterm_screen::blink(int column, int row) const {
    check(column, row);
    return cell_at(screen_, column, row).attrs.blink != 0;
}

// The cursor is asked of libvterm's state layer, which the screen is built on; vterm_obtain_state
// returns the one already there.
int vterm_screen::cursor_column() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col + 1;
}

int vterm_screen::cursor_row() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row + 1;
}

// Trailing spaces stay, unlike in history_. A wide character adds itself and a space, so
// characters line up with columns, though bytes do not.
std::string vterm_screen::row_text(int row) const {
    check(1, row);
    std::string out;
    for (int c = 1; c <= columns_; ++c) out += glyph(c, row);
    return out;
}

}  // namespace test_support
