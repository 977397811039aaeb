"""Writes a backup file that a restore must refuse (or take), built with Python's own tarfile,
gzip, hashlib and cryptography, independent of the writer under test.

usage: hostile_backup.py CASE OUT [PASSPHRASE]

Every case starts from one well-formed backup holding ca/root.key and tls/server.crt and bends
one thing.
"""
import gzip, hashlib, io, json, os, sys, tarfile

case, out = sys.argv[1], sys.argv[2]
passphrase = sys.argv[3] if len(sys.argv) > 3 else 'pw'

files = [('ca/root.key', b'new root key', 0o100600), ('tls/server.crt', b'new server cert', 0o100644)]
extra = []  # (TarInfo, bytes) appended to the data archive


def info(name, data=b'', kind=tarfile.REGTYPE, mode=0o644, linkname=''):
    t = tarfile.TarInfo(name)
    t.type, t.mode, t.size, t.linkname = kind, mode, len(data) if kind == tarfile.REGTYPE else 0, linkname
    return t


listed = {name: {'path': name, 'checksum': hashlib.sha256(data).hexdigest(), 'size': len(data), 'mode': mode,
                 'sensitive': True} for name, data, mode in files}
if case == 'absolute':
    extra.append((info('/tmp/evil', b'x'), b'x'))
elif case == 'dotdot':
    extra.append((info('../evil', b'x'), b'x'))
elif case == 'symlink':
    extra.append((info('ca/link', kind=tarfile.SYMTYPE, linkname='/etc/passwd'), b''))
elif case == 'hardlink':
    extra.append((info('ca/hard', kind=tarfile.LNKTYPE, linkname='ca/root.key'), b''))
elif case == 'device':
    extra.append((info('ca/dev', kind=tarfile.CHRTYPE), b''))
elif case == 'fifo':
    extra.append((info('ca/fifo', kind=tarfile.FIFOTYPE), b''))
elif case == 'unlisted':
    extra.append((info('ca/unlisted', b'x'), b'x'))
elif case == 'outside':
    listed['bin/drelm-acme'] = {'path': 'bin/drelm-acme', 'checksum': hashlib.sha256(b'x').hexdigest(), 'size': 1,
                                'mode': 0o100755, 'sensitive': False}
    extra.append((info('bin/drelm-acme', b'x'), b'x'))
elif case == 'file_checksum':
    listed['tls/server.crt']['checksum'] = hashlib.sha256(b'other').hexdigest()
elif case == 'oversize':
    listed['tls/server.crt']['size'] = 3

data_buf = io.BytesIO()
with tarfile.open(fileobj=data_buf, mode='w', format=tarfile.USTAR_FORMAT) as t:
    for name, data, mode in files:
        t.addfile(info(name, data, mode=mode & 0o777), io.BytesIO(data))
    for ti, data in extra:
        t.addfile(ti, io.BytesIO(data) if data else None)
data_gz = gzip.compress(data_buf.getvalue(), mtime=0)
if case == 'bomb_inner':
    # one listed file whose entry decompresses far past its recorded size
    big = b'\0' * (1 << 20)
    listed['ca/big'] = {'path': 'ca/big', 'checksum': hashlib.sha256(b'').hexdigest(), 'size': 0, 'sensitive': True}
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=tarfile.USTAR_FORMAT) as t:
        t.addfile(info('ca/big', big), io.BytesIO(big))
    data_gz = gzip.compress(buf.getvalue(), mtime=0)

manifest = {'version': 1, 'created_at': '2025-01-31T23:59:59Z', 'source_dir': '/srv/drelm', 'drelm_version': '0.5.2',
            'files': listed, 'checksum': hashlib.sha256(data_gz).hexdigest(), 'encrypted': False,
            'backup_type': 'full'}
text = json.dumps(manifest, indent=2)
if case == 'upper_checksum':
    text = text.replace(manifest['checksum'], manifest['checksum'].upper())
elif case == 'missing_encrypted':
    text = text.replace('"encrypted": false,', '')
elif case == 'duplicate_member':
    text = text.replace('"encrypted": false,', '"encrypted": false, "encrypted": true,')
elif case == 'variant':
    text = text.replace('"backup_type": "full"', '"backup_type": "Full"')
elif case == 'huge_manifest':
    text = text[:-1] + ', "padding": "' + 'x' * (257 << 20) + '"}'
elif case == 'version_99':
    text = text.replace('"version": 1', '"version": 99')

outer_buf = io.BytesIO()
with tarfile.open(fileobj=outer_buf, mode='w', format=tarfile.USTAR_FORMAT) as t:
    entries = [('manifest.json', text.encode()), ('data.tar.gz', data_gz)]
    if case == 'no_manifest':
        entries = [('./manifest.json', text.encode()), ('data.tar.gz', data_gz)]
    elif case == 'no_entries':
        entries = [('other', b'x')]
    elif case == 'no_data':
        entries = entries[:1]
    elif case == 'extra_entry':
        entries.append(('notes.txt', b'ignored'))
    for name, data in entries:
        t.addfile(info(name, data), io.BytesIO(data))
plain = gzip.compress(outer_buf.getvalue(), mtime=0)
if case == 'bomb_outer':
    buf = io.BytesIO()
    zeros = b'\0' * (16 << 20)
    with tarfile.open(fileobj=buf, mode='w', format=tarfile.USTAR_FORMAT) as t:
        t.addfile(info('data.tar.gz', zeros), io.BytesIO(zeros))
    plain = gzip.compress(buf.getvalue(), mtime=0)

blob = plain
if case == 'v1':
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    nonce = b'\x01' * 12
    blob = b'DRELM_ENC' + nonce + AESGCM(hashlib.sha256(passphrase.encode()).digest()).encrypt(nonce, plain, None)
elif case == 'v2':
    from argon2.low_level import hash_secret_raw, Type
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    salt, nonce = os.urandom(16), os.urandom(12)
    key = hash_secret_raw(passphrase.encode(), salt, time_cost=3, memory_cost=65536, parallelism=4, hash_len=32,
                          type=Type.ID, version=19)
    blob = b'DRELM_ENCV2' + salt + nonce + AESGCM(key).encrypt(nonce, plain, None)
open(out, 'wb').write(blob)
