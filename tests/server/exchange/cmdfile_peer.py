#!/usr/bin/python3
"""An outside program of the command-file exchange, written with Debian's DBF libraries (dbf to
write, dbfread to read). It writes data files and command rows and reads back what the server
wrote. Texts on the command line and in the output are UTF-8 JSON.

  table PATH LAYOUT CODEPAGE ROWS_JSON   a new dBASE III data file with rows (lists in field order)
  command FOLDER ROWS_JSON             appends rows (objects by field name) to FOLDER/command.dbf,
                                       waiting for the server to have made the file, all in one
                                       go under an exclusive lock of the header bytes [0, 32)
  wait FOLDER ROWIDS_JSON SECONDS      waits until each listed row is done (flag 1) or failed (9),
                                       prints the rows in the order they ended, with "ended" (s)
  dump PATH                            prints {"language", "fields", "records"} of a file
  poke PATH RECORD FIELD TEXT          writes TEXT (right-aligned, cp866) into FIELD of record
                                       RECORD (from 0): bytes the dbf library would not write
  hold PATH START LENGTH RELEASE       holds a POSIX lock on a byte range until the file RELEASE
                                       exists; prints "locked" once it holds it
  serve                                runs the commands above, one JSON list of arguments a line
                                       on standard input, and answers each with one line
                                       {"out": what it printed, "error": a traceback when it failed}
"""
import contextlib
import datetime
import io
import fcntl
import json
import os
import struct
import sys
import time
import traceback

import dbf
import dbfread


def to_json(value):
    if isinstance(value, (datetime.date, datetime.datetime)):
        return value.isoformat()
    if isinstance(value, str):
        return value.rstrip()
    return value


def from_json(value):
    if isinstance(value, str) and len(value) == 10 and value[4] == '-' and value[7] == '-':
        return dbf.Date(int(value[:4]), int(value[5:7]), int(value[8:]))
    return value


def header_lock(fd, kind):
    # Open-file-description lock on the header, as the server's DBF tables take it to append.
    fcntl.fcntl(fd, fcntl.F_OFD_SETLKW, struct.pack('hhxxxxqqixxxx', kind, 0, 0, 32, 0))


def cmd_table(path, layout, codepage, rows):
    table = dbf.Table(path, layout, dbf_type='db3', codepage=codepage)
    table.open(dbf.READ_WRITE)
    for row in json.loads(rows):
        table.append(tuple(from_json(v) for v in row))
    table.close()


def header_complete(fd):
    # The server may have made the file and not yet written its header and field list.
    head = os.pread(fd, 32, 0)
    return len(head) == 32 and os.fstat(fd).st_size >= int.from_bytes(head[8:10], 'little')


def cmd_command(folder, rows):
    path = os.path.join(folder, 'command.dbf')
    deadline = time.time() + 30
    while True:
        fd = os.open(path, os.O_RDWR) if os.path.exists(path) else -1
        if fd >= 0:
            header_lock(fd, fcntl.F_WRLCK)
            if header_complete(fd) or time.time() >= deadline:
                break
            os.close(fd)
        elif time.time() >= deadline:
            raise FileNotFoundError(path)
        time.sleep(0.02)
    try:
        table = dbf.Table(path)
        table.open(dbf.READ_WRITE)
        try:
            for row in json.loads(rows):
                table.append({k.lower(): from_json(v) for k, v in row.items()})
        finally:
            table.close()
    finally:
        # Closing the descriptor drops the lock too, also when serve goes on after a failure.
        os.close(fd)


def read_rows(path):
    return [{k.lower(): to_json(v) for k, v in r.items()} for r in dbfread.DBF(path, char_decode_errors='strict')]


def cmd_wait(folder, rowids, seconds):
    path = os.path.join(folder, 'command.dbf')
    wanted = set(json.loads(rowids))
    start = time.time()
    ended = []
    while wanted and time.time() - start < float(seconds):
        try:
            rows = read_rows(path)
        except (ValueError, struct.error):
            rows = []   # a record being written; read again
        for r in rows:
            if r['rowid'] in wanted and r['flag'] in (1, 9):
                r['ended'] = time.time() - start
                ended.append(r)
                wanted.discard(r['rowid'])
        time.sleep(0.02)
    print(json.dumps(ended))


def cmd_dump(path):
    with open(path, 'rb') as f:
        head = f.read(32)
    table = dbfread.DBF(path, char_decode_errors='strict')
    fields = [[f.name, f.type, f.length, f.decimal_count] for f in table.fields]
    print(json.dumps({'language': head[29], 'fields': fields, 'records': read_rows(path)}))


def cmd_poke(path, record, field, text):
    # An outside program writing its own bytes: letters in a number field, overflow marks.
    with open(path, 'r+b') as f:
        head = f.read(32)
        header_length = int.from_bytes(head[8:10], 'little')
        record_length = int.from_bytes(head[10:12], 'little')
        descriptors = f.read(header_length - 32)
        offset = 1
        for at in range(0, len(descriptors) - 31, 32):
            if descriptors[at] == 0x0D:
                break
            length = descriptors[at + 16]
            if descriptors[at:at + 11].split(b'\0')[0].decode('ascii').lower() == field.lower():
                data = text.encode('cp866').rjust(length)
                if len(data) != length:
                    raise ValueError('%r does not fit %s' % (text, field))
                f.seek(header_length + int(record) * record_length + offset)
                f.write(data)
                return
            offset += length
    raise KeyError(field)


def cmd_hold(path, start, length, release):
    fd = os.open(path, os.O_RDWR)
    fcntl.lockf(fd, fcntl.LOCK_EX, int(length), int(start))
    print('locked', flush=True)
    deadline = time.time() + 60
    while not os.path.exists(release) and time.time() < deadline:
        time.sleep(0.01)
    fcntl.lockf(fd, fcntl.LOCK_UN, int(length), int(start))
    os.close(fd)


COMMANDS = {'table': cmd_table, 'command': cmd_command, 'wait': cmd_wait, 'dump': cmd_dump, 'hold': cmd_hold,
            'poke': cmd_poke}


def serve():
    # One process for a whole test program: starting the interpreter and the DBF libraries for
    # each step cost more than the steps.
    while True:
        line = sys.stdin.readline()
        if not line:
            return
        out = io.StringIO()
        reply = {}
        try:
            args = json.loads(line)
            with contextlib.redirect_stdout(out):
                COMMANDS[args[0]](*args[1:])
        except Exception:
            reply['error'] = traceback.format_exc()
        reply['out'] = out.getvalue()
        sys.stdout.write(json.dumps(reply) + '\n')
        sys.stdout.flush()


if __name__ == '__main__':
    if sys.argv[1] == 'serve':
        serve()
    else:
        COMMANDS[sys.argv[1]](*sys.argv[2:])
