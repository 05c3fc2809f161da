// garvconsole --serve: the whole machine locked before every sleep and on
// logind's lock requests for text sessions, through systemd-logind on the
// system bus. Built only where libsystemd is; elsewhere serve() says so.
#pragma once

namespace garvconsole {

// Runs the service until it is stopped; gives the exit status.
int serve();

}  // namespace garvconsole
