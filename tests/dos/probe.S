# PROBE.COM: the DOS suite's own program, run in DOSBox beside the real ones.
# The first letter of its command tail chooses what it does:
#   L  the font screen: all 256 glyphs in attribute 0x0F, each attribute 0 to
#      127 as a full block and as a blank, and a signature row drawn last;
#      after a key the check screen (see check_cell), after another key the
#      end, with that key's character as the errorlevel
#   W  waits for a key without touching the screen, so that a screen can be
#      read after the program before it; errorlevel 0
#   A  gives the cell under the cursor attribute 0x1E, so that the next
#      program finds that start-up attribute there
#   V  writes the vectors of interrupts 1Bh, 23h and 24h to standard output
#   B  stays resident and turns Ctrl+Scroll Lock into a Ctrl-Break as a BIOS
#      gives it (break flag, key buffer emptied, the word 0 put in it, int 1Bh
#      called): DOSBox's own BIOS gives nothing for Ctrl-Break.
#   H  sets mode 3 with the 8x8 font, 50 rows on a VGA, and fills all of it
#   C  sets mode 1, 40 columns, and fills all of it
#   S  writes the display's mode, columns and rows to standard output
# The layouts are mirrored in dosbox_session.py.
        .code16
        .intel_syntax noprefix
        .text
        .globl _start
_start:
        cld
        mov si, 0x81
1:      lodsb
        cmp al, ' '
        je 1b
        cmp al, 9
        je 1b
        or al, 0x20             # the letter in either case
        cmp al, 'l'
        je font_screen
        cmp al, 'w'
        je wait_key
        cmp al, 'a'
        je startup_attribute
        cmp al, 'v'
        je show_vectors
        cmp al, 'b'
        je install_break_key
        cmp al, 'h'
        je fifty_rows
        cmp al, 'c'
        je forty_columns
        cmp al, 's'
        je show_state
        mov al, 2
        jmp finish

wait_key:
        xor ah, ah
        int 0x16
        xor al, al
finish:
        mov ah, 0x4c
        int 0x21

# The text memory's segment in es: B000 in the monochrome mode 7.
text_segment:
        mov ah, 0x0f
        int 0x10
        mov bx, 0xb800
        cmp al, 7
        jne 1f
        mov bx, 0xb000
1:      mov es, bx
        ret

font_screen:
        call text_segment
        xor di, di
        mov ax, 0x0720
        mov cx, 2000
        rep stosw
        xor di, di              # cells 0-255: each glyph in 0x0F
        mov ax, 0x0f00
1:      stosw
        inc al
        jnz 1b
        mov di, 400*2           # cells 400-527: a full block in each attribute
        mov ax, 0x00db
1:      stosw
        inc ah
        cmp ah, 0x80
        jne 1b
        mov di, 640*2           # cells 640-767: a blank in each attribute
        mov ax, 0x0020
1:      stosw
        inc ah
        cmp ah, 0x80
        jne 1b
        # The signature, rows 12 and 13: cell c of row 12 a white block when
        # bit c%8 of 0xB5 is set, black otherwise; row 13 the opposite.
        mov di, 880*2
        xor cx, cx
1:      mov bx, cx
        and bl, 7
        mov al, 0xb5
        push cx
        mov cl, bl
        shr al, cl
        pop cx
        and al, 1
        mov ax, 0x0fdb
        jnz 2f
        mov ax, 0x0020
2:      mov es:[di], ax
        xor ax, 0x0ffb          # 0FDB and 0020 swap
        mov es:[di+160], ax
        add di, 2
        inc cx
        cmp cx, 80
        jne 1b
        mov dx, 0x1800          # the cursor on a blank of row 25
        call put_cursor
        xor ah, ah
        int 0x16

        # The check screen: cell i holds glyph (7i + 3) & 255 in attribute
        # (11i + 5) & 127, blinking too on row 20.
        xor di, di
        xor cx, cx
1:      mov ax, cx
        mov bx, 7
        mul bx
        add al, 3
        mov si, ax
        mov ax, cx
        mov bx, 11
        mul bx
        add al, 5
        and al, 0x7f
        mov ah, al
        mov bx, si
        mov al, bl
        cmp cx, 19*80
        jb 2f
        cmp cx, 20*80
        jae 2f
        or ah, 0x80
2:      stosw
        inc cx
        cmp cx, 2000
        jne 1b
        mov dx, 0x0b27          # the cursor at column 40, row 12
        call put_cursor
        xor ah, ah
        int 0x16
        jmp finish

put_cursor:
        mov ah, 2
        xor bh, bh
        int 0x10
        ret

startup_attribute:
        mov ah, 8
        xor bh, bh
        int 0x10                # al: the glyph under the cursor
        mov ah, 9
        mov bx, 0x001e
        mov cx, 1
        int 0x10
        xor al, al
        jmp finish

show_vectors:
        mov al, 0x1b
        call show_vector
        mov al, 0x23
        call show_vector
        mov al, 0x24
        call show_vector
        mov ah, 0x40
        mov bx, 1
        mov cx, 2
        mov dx, offset line_end
        int 0x21
        xor al, al
        jmp finish

# "NN=SSSS:OOOO " for interrupt al.
show_vector:
        mov dl, al
        mov ah, 0x35
        int 0x21                # es:bx
        mov cx, es
        push ds
        pop es
        mov di, offset vector_text
        mov al, dl
        call hex_byte
        mov al, '='
        stosb
        mov ax, cx
        call hex_word
        mov al, ':'
        stosb
        mov ax, bx
        call hex_word
        mov al, ' '
        stosb
        mov ah, 0x40
        mov bx, 1
        mov cx, 13
        mov dx, offset vector_text
        int 0x21
        ret

hex_word:
        push ax
        mov al, ah
        call hex_byte
        pop ax
hex_byte:
        push ax
        shr al, 4
        call hex_digit
        pop ax
hex_digit:
        and al, 15
        add al, '0'
        cmp al, '9'
        jbe 1f
        add al, 'A' - '0' - 10
1:      stosb
        ret

# -- other text modes ------------------------------------------------------

# Cell i of the screen (cx of them) gets glyph 'A' + i % 26 in attribute
# 0x1E + i / 80, so that any cell left over from it shows.
fill_pattern:
        call text_segment
        xor di, di
        xor bx, bx
1:      mov ax, bx
        xor dx, dx
        push cx
        mov cx, 26
        div cx
        mov al, dl
        add al, 'A'
        push ax
        mov ax, bx
        xor dx, dx
        mov cx, 80
        div cx
        mov ah, al
        add ah, 0x1e
        and ah, 0x7f
        pop dx
        mov al, dl
        pop cx
        stosw
        inc bx
        cmp bx, cx
        jne 1b
        ret

fifty_rows:
        mov ax, 0x0003
        int 0x10
        mov ax, 0x1112          # the 8x8 font: 400 lines make 50 rows
        xor bl, bl
        int 0x10
        mov cx, 80*50
        call fill_pattern
        xor al, al
        jmp finish

forty_columns:
        mov ax, 0x0001
        int 0x10
        mov cx, 40*25
        call fill_pattern
        xor al, al
        jmp finish

# "MODE COLUMNS ROWS": the rows as an EGA or later BIOS keeps them, 25 where
# none does.
show_state:
        push ds
        pop es
        mov di, offset number_text
        mov ah, 0x0f
        int 0x10
        and ax, 0x7f
        push ax
        mov ax, 0x40
        mov fs, ax
        pop ax
        movzx eax, ax
        call decimal
        mov al, ' '
        stosb
        movzx eax, word ptr fs:[0x4a]
        call decimal
        mov al, ' '
        stosb
        movzx eax, byte ptr fs:[0x84]
        inc ax
        cmp al, 1
        jne 1f
        mov al, 25
1:      call decimal
        call write_line
        xor al, al
        jmp finish

# eax in decimal at es:di.
decimal:
        mov ebx, 10
        xor cx, cx
1:      xor edx, edx
        div ebx
        push dx
        inc cx
        test eax, eax
        jnz 1b
2:      pop ax
        add al, '0'
        stosb
        loop 2b
        ret

# What stands in number_text up to di, and a line end, to standard output.
write_line:
        mov ax, 0x0a0d
        stosw
        mov cx, di
        mov dx, offset number_text
        sub cx, dx
        mov ah, 0x40
        mov bx, 1
        int 0x21
        ret

number_text:    .space 32

install_break_key:
        mov ax, 0x3509
        int 0x21
        mov cs:[old_int9], bx
        mov cs:[old_int9+2], es
        mov ax, 0x2509
        mov dx, offset break_key
        int 0x21
        mov dx, offset resident_end + 15
        shr dx, 4
        mov ax, 0x3100
        int 0x21

line_end:
        .byte 13, 10
vector_text:
        .space 13

# Only this handler and what it uses stay resident.
break_key:
        push ax
        in al, 0x60
        cmp al, 0x46            # Scroll Lock pressed
        jne 2f
        push ds
        push bx
        mov ax, 0x40
        mov ds, ax
        test byte ptr ds:[0x17], 4      # with Ctrl held
        jz 1f
        or byte ptr ds:[0x71], 0x80
        mov bx, ds:[0x80]
        mov word ptr ds:[bx], 0
        mov ds:[0x1a], bx
        add bx, 2
        mov ds:[0x1c], bx
        pop bx
        pop ds
        mov al, 0x20
        out 0x20, al
        pop ax
        int 0x1b
        iret
1:      pop bx
        pop ds
2:      pop ax
        jmp dword ptr cs:[old_int9]
old_int9:
        .word 0, 0
resident_end:
