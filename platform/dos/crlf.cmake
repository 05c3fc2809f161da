# cmake -DIN=file -DOUT=file -P crlf.cmake: OUT is IN with each line end a
# CR LF, as DOS's text files have them.
file(READ ${IN} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
