// Small helper processes of the POSIX host: forked children that do one
// job on the side (see posix_text_file.cpp and posix_attempt_record.cpp).
#pragma once

#include <initializer_list>

namespace platform::posix {

// Makes a freshly forked child a helper of its own: in a session of its own,
// so that nothing sent to the terminal's process group or session reaches
// it; every signal at its default and held (only SIGKILL and SIGSTOP can end
// or stop it); and no descriptor open but those it keeps, so that it holds
// neither the terminal nor anything of its parent's.
void become_helper(std::initializer_list<int> keep);

}  // namespace platform::posix
