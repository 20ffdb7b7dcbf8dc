#!/usr/bin/python3
"""An outside program working on the same DBF files as the server, with Debian's dbf libraries.

Commands (text arguments in UTF-8, rows as JSON):
  create PATH LAYOUT CODEPAGE          new dBASE III table, e.g. LAYOUT "name C(10); qty N(13,3)", CODEPAGE cp866
  append PATH ROWS_JSON              appends rows (lists in field order) with the dbf library
  update PATH INDEX FIELD VALUE_JSON sets one field of record INDEX (from 0) with the dbf library
  dump PATH                          prints {"language", "count", "records"} read with dbfread
  dumpdbf PATH                       prints the records read with the dbf library
  hold PATH START LENGTH RELEASE [FIELD_OFFSET BYTES]
                                     takes a POSIX lock (lockf) on the byte range, reads it, prints
                                     "locked", waits for the file RELEASE, then (given FIELD_OFFSET)
                                     writes the range back with BYTES at FIELD_OFFSET, and unlocks
  appendmany PATH COUNT FIELD PREFIX appends COUNT rows with FIELD = PREFIX + n, each under an
                                     exclusive lock of the header bytes [0, 32), reopening the table
                                     each time (it may have grown meanwhile)
"""
import datetime
import fcntl
import json
import os
import struct
import sys
import time

import dbf
import dbfread


def to_json(value):
    if isinstance(value, (datetime.date, datetime.datetime)):
        return value.isoformat()
    return value


def from_json(value):
    if isinstance(value, str) and len(value) == 10 and value[4] == '-' and value[7] == '-':
        return dbf.Date(int(value[:4]), int(value[5:7]), int(value[8:]))
    return value


def cmd_create(path, layout, codepage):
    table = dbf.Table(path, layout, dbf_type='db3', codepage=codepage)
    table.close()


def cmd_append(path, rows):
    table = dbf.Table(path)
    table.open(dbf.READ_WRITE)
    for row in json.loads(rows):
        table.append(tuple(from_json(v) for v in row))
    table.close()


def cmd_update(path, index, field, value):
    table = dbf.Table(path)
    table.open(dbf.READ_WRITE)
    with table[int(index)] as record:
        setattr(record, field, from_json(json.loads(value)))
    table.close()


def cmd_dump(path):
    with open(path, 'rb') as f:
        head = f.read(32)
    table = dbfread.DBF(path, char_decode_errors='strict')
    records = [{k: to_json(v) for k, v in r.items()} for r in table]
    print(json.dumps({'language': head[29], 'count': struct.unpack('<I', head[4:8])[0],
                      'records': records}, ensure_ascii=False))


def cmd_dumpdbf(path):
    table = dbf.Table(path)
    table.open(dbf.READ_ONLY)
    records = []
    for r in table:
        if dbf.is_deleted(r):
            continue
        records.append({name: to_json(r[name].rstrip() if isinstance(r[name], str) else r[name])
                        for name in dbf.field_names(table)})
    table.close()
    print(json.dumps(records, ensure_ascii=False))


def cmd_hold(path, start, length, release, field_offset=None, data=None):
    fd = os.open(path, os.O_RDWR)
    start, length = int(start), int(length)
    fcntl.lockf(fd, fcntl.LOCK_EX, length, start)
    # Like a program that read the record under its lock and writes it back later.
    record = bytearray(os.pread(fd, length, start))
    print('locked', flush=True)
    deadline = time.time() + 60
    while not os.path.exists(release) and time.time() < deadline:
        time.sleep(0.01)
    if field_offset is not None:
        record[int(field_offset):int(field_offset) + len(data)] = data.encode('ascii')
        os.pwrite(fd, bytes(record), start)
    fcntl.lockf(fd, fcntl.LOCK_UN, length, start)
    os.close(fd)


def ofd_lock(fd, kind, start, length):
    # struct flock: l_type, l_whence, l_start, l_len, l_pid (open-file-description locks)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, struct.pack('hhxxxxqqixxxx', kind, 0, start, length, 0))


def cmd_appendmany(path, count, field, prefix):
    fd = os.open(path, os.O_RDWR)
    for n in range(int(count)):
        ofd_lock(fd, fcntl.F_WRLCK, 0, 32)
        table = dbf.Table(path)
        table.open(dbf.READ_WRITE)
        table.append({field: prefix + str(n)})
        table.close()
        ofd_lock(fd, fcntl.F_UNLCK, 0, 32)
    os.close(fd)


COMMANDS = {'create': cmd_create, 'append': cmd_append, 'update': cmd_update, 'dump': cmd_dump,
            'dumpdbf': cmd_dumpdbf, 'hold': cmd_hold, 'appendmany': cmd_appendmany}

if __name__ == '__main__':
    COMMANDS[sys.argv[1]](*sys.argv[2:])
