/* Nothing of it is used; OpenSSL headers include it. */
#include <stddef.h>
