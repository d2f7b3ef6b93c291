// The running thread. The kernel is compiled to leave register t8 to it.
#pragma once

struct lwp;

register lwp* curlwp asm("$24");
