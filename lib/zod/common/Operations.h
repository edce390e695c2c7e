/* Operations - the operations a policy may permit a client ("operations"
 * lines of the table), one bit each, and the one check every proxy makes.
 *
 * The bit values are the table's and the configuration tools': a word of
 * an "operations" line names one bit or a group ("write" is post, put and
 * delete; "http" is the request, connect and the writes).  A connection
 * starts with DefaultOperations until its policy says otherwise. */
#ifndef ZOD_OPERATIONS_H
#define ZOD_OPERATIONS_H

namespace zod {

enum class Operation : unsigned long {
    Dir = 0x0001,         /* "dir" */
    Read = 0x0002,        /* "read", "retr", "binary", "text" */
    Exec = 0x0004,        /* "exec" (telnet URLs) */
    Wais = 0x0008,        /* "wais" */
    Plus = 0x0010,        /* "plus" */
    HttpRequest = 0x0020, /* "httpreq": GET, HEAD, OPTIONS, TRACE */
    Ftp = 0x0040,         /* "ftp" */
    Gopher = 0x0100,      /* "gopher" */
    Type = 0x0200,        /* "type" */
    Connect = 0x0400,     /* "connect", "ssl" */
    Post = 0x1000,        /* "post" */
    Delete = 0x2000,      /* "delete" */
    Put = 0x4000,         /* "put" */
    Dcom = 0x8000,        /* "dcom" */
};

/* OpBit - the bit of one operation. */
constexpr unsigned long OpBit(Operation op)
{
    return static_cast<unsigned long>(op);
}

/* The groups of the table's words. */
constexpr unsigned long WriteOperations =
    OpBit(Operation::Post) | OpBit(Operation::Delete) | OpBit(Operation::Put);
constexpr unsigned long HttpOperations =
    OpBit(Operation::HttpRequest) | OpBit(Operation::Connect) | WriteOperations;
/* DefaultOperations - what a connection may do before its policy is read:
 * HTTP requests and writes, FTP, Gopher and CONNECT. */
constexpr unsigned long DefaultOperations = HttpOperations | OpBit(Operation::Ftp) | OpBit(Operation::Gopher);
static_assert(DefaultOperations == 0x7560, "the table's default");

/* OperationPermitted - whether the permitted bits include op. */
constexpr bool OperationPermitted(unsigned long permitted, Operation op)
{
    return (permitted & OpBit(op)) != 0;
}

}  // namespace zod

#endif
