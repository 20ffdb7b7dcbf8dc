/* The C interface of the optional plug-in library RavlLib, which translates goods and client
 * codes. A plug-in exports any of the four functions below with C linkage; their results are
 * not used. Texts are 8-bit (code page 1251) and zero-terminated. */
#ifndef RAVLEN_RAVL_LIB_ABI_H
#define RAVLEN_RAVL_LIB_ABI_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RavlPluData {
    char plu[19];
    char pluName[61];
    double price;
    double salePrice;
    unsigned char department;
    double discount;
    double q;
    double sq;
    double dq;
    unsigned char found;
    unsigned char noDiscount;
    unsigned char taxGroup;
    int pluGroup;
} RavlPluData;

typedef struct RavlClientData {
    char code[14];
    char clientName[41];
    double discount;
    double credit;
    double accumSumma;
    char track2[41];
} RavlClientData;

/* Writes the goods code to look up (at most 18 characters) into out (19 bytes). */
typedef int (*RavlGetRealPlu)(const char* code, char* out);
/* Called after a successful look-up; may change the record, above all salePrice. */
typedef int (*RavlGetRealPluData)(const char* code, double* quantity, RavlPluData* record);
/* Writes the client code to look up (at most 13 characters) into out (14 bytes). */
typedef int (*RavlGetRealClientCode)(const char* code, char* out);
/* Called with the empty record before a client look-up and with the found one after it. */
typedef int (*RavlGetRealClientData)(RavlClientData* record);

#ifdef __cplusplus
}
#endif

#endif
