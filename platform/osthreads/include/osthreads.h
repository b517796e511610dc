/* Threads library: start-up, named threads, mailboxes, semaphores, re-entrant locks, fork protection. */
#ifndef OSTHREADS_H
#define OSTHREADS_H

#ifdef __cplusplus
extern "C" {
#endif

int OS_Init(void);
void OS_Fini(void);

#ifdef __cplusplus
}
#endif
#endif
