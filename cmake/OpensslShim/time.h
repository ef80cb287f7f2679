/* crypto.h declares routines over these; nothing of them is used. */
#ifndef ZORN_OPENSSL_TIME_H
#define ZORN_OPENSSL_TIME_H
typedef long long time_t;
struct tm;
#endif
