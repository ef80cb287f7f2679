/* The C library routines OpenSSL's MD5 uses; the efi images supply them. */
#ifndef ZORN_OPENSSL_STRING_H
#define ZORN_OPENSSL_STRING_H
#include <stddef.h>
void *memcpy(void *Destination, const void *Source, size_t Length);
void *memmove(void *Destination, const void *Source, size_t Length);
void *memset(void *Destination, int Value, size_t Length);
int memcmp(const void *First, const void *Second, size_t Length);
#endif
