// Sleeping the calling thread.
#pragma once

extern "C" {
// Sleeps `milliseconds`; a signal that interrupts the sleep does not shorten it.
void delay(unsigned int milliseconds);
}
