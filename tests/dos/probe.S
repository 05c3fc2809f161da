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
#   F  the floor of a start: fills the 80x25 screen, waits for a key, ends
#   T KEYS PROGRAM TAIL
#      runs PROGRAM with the command tail TAIL and times it with the PIT, in
#      the emulated machine's own time: from the exec to its first call of
#      int 16h, where a program that draws waits for its first key. There it
#      takes a copy of the screen and puts KEYS and Enter into the key
#      buffer, so that the program can go on to its end. Writes the time in
#      PIT counts (1,193,182 a second) and the program's errorlevel as a
#      line, then the copy's 4000 bytes, to standard output.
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
        cmp al, 'f'
        je floor
        cmp al, 't'
        je timed_run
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

# -- the floor and the timed run --------------------------------------------

floor:
        call text_segment
        xor di, di
        mov ax, 0x1f20
        mov cx, 2000
        rep stosw
        xor ah, ah
        int 0x16
        xor al, al
        jmp finish

# The time in eax: the BIOS's tick count (18.2 a second) in the high half,
# the PIT's count within the tick, run in mode 2 (down once a tick), in the
# low half. A tick whose interrupt is still pending is counted.
read_time:
        push bx
        push fs
        pushf
        cli
        mov al, 0               # latch counter 0
        out 0x43, al
        in al, 0x40
        mov bl, al
        in al, 0x40
        mov bh, al
        neg bx                  # counts gone in this tick
        mov ax, 0x40
        mov fs, ax
        mov ax, fs:[0x6c]
        shl eax, 16
        mov ax, bx
        push ax
        mov al, 0x0a            # the PIC's request register
        out 0x20, al
        in al, 0x20
        test al, 1
        pop ax
        jz 1f
        test ax, 0x8000         # the tick's interrupt came after the count
        jnz 1f
        add eax, 0x10000
1:      popf
        pop fs
        pop bx
        ret

SCREEN_COPY = 0x6000            # 4000 bytes
STACK_TOP = 0x7800              # the probe keeps 30 KB: all below this
KEYS_MAX = 15

timed_run:
        mov sp, STACK_TOP
        call skip_blanks
        mov di, offset keys_text
        xor cx, cx
1:      lodsb
        cmp al, ' '
        jbe 2f
        cmp cx, KEYS_MAX
        jae 1b
        stosb
        inc cx
        jmp 1b
2:      mov [keys_count], cx
        dec si
        call skip_blanks
        mov di, offset program_path
1:      lodsb
        cmp al, ' '
        jbe 2f
        stosb
        jmp 1b
2:      xor al, al
        stosb
        dec si                  # the tail from the blank after the name
        mov di, offset child_tail + 1
        xor cx, cx
1:      lodsb
        cmp al, 13
        je 2f
        stosb
        inc cx
        jmp 1b
2:      stosb
        mov [child_tail], cl
        mov ah, 0x4a            # keep 30 KB: the rest for the program
        mov bx, STACK_TOP / 16
        int 0x21
        mov word ptr [exec_block + 2], offset child_tail
        mov [exec_block + 4], cs
        mov word ptr [exec_block + 6], 0x5c
        mov [exec_block + 8], cs
        mov word ptr [exec_block + 10], 0x6c
        mov [exec_block + 12], cs
        mov ax, 0x3516
        int 0x21
        mov [old_int16], bx
        mov [old_int16 + 2], es
        push ds
        pop es
        mov ax, 0x2516
        mov dx, offset timing_key_check
        int 0x21
        mov al, 0x34            # counter 0: mode 2, a count of 65536
        out 0x43, al
        xor al, al
        out 0x40, al
        out 0x40, al
        call read_time
        mov [started], eax
        mov [saved_sp], sp
        mov ax, 0x4b00
        mov dx, offset program_path
        mov bx, offset exec_block
        int 0x21
        cli
        mov bx, cs
        mov ss, bx
        mov sp, cs:[saved_sp]
        sti
        mov ds, bx
        mov es, bx
        cld
        mov byte ptr [exec_failed], 0
        jnc 1f
        mov byte ptr [exec_failed], 1
1:      mov al, 0x36            # counter 0 as the BIOS keeps it: mode 3
        out 0x43, al
        xor al, al
        out 0x40, al
        out 0x40, al
        push ds
        lds dx, [old_int16]
        mov ax, 0x2516
        int 0x21
        pop ds
2:      mov ah, 1               # the keys the program left
        int 0x16
        jz 3f
        xor ah, ah
        int 0x16
        jmp 2b
3:      mov ah, 0x4d
        int 0x21
        xor ah, ah
        cmp byte ptr [exec_failed], 0
        je 4f
        mov ax, 255
4:      push ax
        mov di, offset number_text
        mov eax, [first_check]
        sub eax, [started]
        cmp byte ptr [checked], 0
        jne 5f
        xor eax, eax
5:      call decimal
        mov al, ' '
        stosb
        pop ax
        movzx eax, ax
        call decimal
        call write_line
        mov ah, 0x40
        mov bx, 1
        mov cx, 4000
        mov dx, SCREEN_COPY
        int 0x21
        xor al, al
        jmp finish

skip_blanks:
        lodsb
        cmp al, ' '
        je skip_blanks
        cmp al, 9
        je skip_blanks
        dec si
        ret

# Int 16h while the program runs: its first call is the time taken.
timing_key_check:
        cmp byte ptr cs:[checked], 0
        jne 9f
        mov byte ptr cs:[checked], 1
        push eax
        call read_time
        mov cs:[first_check], eax
        push bx
        push cx
        push si
        push di
        push ds
        push es
        cld
        call text_segment
        mov ax, 0x40            # the shown page's offset
        mov ds, ax
        mov si, ds:[0x4e]
        push es
        pop ds
        push cs
        pop es
        mov di, SCREEN_COPY
        mov cx, 2000
        rep movsw
        push cs
        pop ds
        mov si, offset keys_text
        mov bx, [keys_count]
2:      xor ch, ch
        mov cl, 0x0d
        test bx, bx
        jz 3f
        lodsb
        mov cl, al
3:      mov ah, 5
        pushf
        call dword ptr cs:[old_int16]
        dec bx
        jns 2b
        pop es
        pop ds
        pop di
        pop si
        pop cx
        pop bx
        pop eax
9:      jmp dword ptr cs:[old_int16]

old_int16:      .word 0, 0
checked:        .byte 0
exec_failed:    .byte 0
started:        .long 0
first_check:    .long 0
saved_sp:       .word 0
keys_count:     .word 0
exec_block:     .word 0, 0, 0, 0, 0, 0, 0
keys_text:      .space KEYS_MAX
program_path:   .space 128
child_tail:     .space 130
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
