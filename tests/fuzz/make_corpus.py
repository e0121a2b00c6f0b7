#!/usr/bin/env python3
"""Writes the harnesses' seed inputs into corpus/: property lists made with plistlib, keyed
archives in the platform's layout, messages and deviced requests packed byte by byte."""
import os
import plistlib
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
corpus = os.path.join(here, 'corpus')


def put(harness, name, data, root=corpus):
    folder = os.path.join(root, harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def keyed_archive(root, fmt=plistlib.FMT_BINARY):
    """A keyed archive of a dictionary of strings and URLs, as NSKeyedArchiver lays it out."""
    objects = ['$null']

    def add(value):
        if isinstance(value, str):
            objects.append(value)
            return plistlib.UID(len(objects) - 1)
        if isinstance(value, tuple) and value[0] == 'url':
            index = len(objects)
            objects.append(None)
            text = add(value[1])
            objects[index] = {'NS.base': plistlib.UID(0), 'NS.relative': text,
                              '$class': classes('NSURL', ['NSURL', 'NSObject'])}
            return plistlib.UID(index)
        if isinstance(value, list):
            index = len(objects)
            objects.append(None)
            items = [add(v) for v in value]
            objects[index] = {'NS.objects': items,
                              '$class': classes('NSArray', ['NSArray', 'NSObject'])}
            return plistlib.UID(index)
        index = len(objects)
        objects.append(None)
        keys = [add(k) for k in value]
        values = [add(v) for v in value.values()]
        objects[index] = {'NS.keys': keys, 'NS.objects': values,
                          '$class': classes('NSDictionary', ['NSDictionary', 'NSObject'])}
        return plistlib.UID(index)

    described = {}

    def classes(name, lineage):
        if name not in described:
            objects.append({'$classname': name, '$classes': lineage})
            described[name] = plistlib.UID(len(objects) - 1)
        return described[name]

    top = add(root)
    return plistlib.dumps({'$version': 100000, '$archiver': 'NSKeyedArchiver',
                           '$top': {'root': top}, '$objects': objects}, fmt=fmt)


def keyed_archive_xml(root):
    """The same archive as an XML property list, which the platform's unarchiver reads too: each
    reference written as a dictionary {"CF$UID": N}."""
    def spelled(value):
        if isinstance(value, plistlib.UID):
            return {'CF$UID': value.data}
        if isinstance(value, dict):
            return {k: spelled(v) for k, v in value.items()}
        if isinstance(value, list):
            return [spelled(v) for v in value]
        return value
    return plistlib.dumps(spelled(plistlib.loads(keyed_archive(root))), fmt=plistlib.FMT_XML)


# The service handler: a sender, length-prefixed messages, then region bytes.
SAFARI, CHROME, STRANGER, NO_TRAILER = 0, 1, 2, 3


def header(bits, size, msg_id, remote=0x1003):
    return struct.pack('<IIIIII', bits, size, remote, 0, 0, msg_id)


COPY_SEND, COMPLEX, OOL = 19, 0x80000000, 1


def inline_message(msg_id, payload, length=None, sender=SAFARI):
    size = (len(payload) + 47) & ~3
    body = header(COPY_SEND, size, msg_id) + struct.pack('<II', 0,
                                                         len(payload) if length is None else length)
    message = (body + payload).ljust(size, b'\0')
    return bytes([sender]) + struct.pack('<H', len(message)) + message


def region_message(msg_id, regions, sender=SAFARI):
    count = len(regions)
    size = 28 + 16 * count
    message = header(COPY_SEND | COMPLEX, size, msg_id) + struct.pack('<I', count)
    for region in regions:
        # address, deallocate/copy/pad/type, size
        message += struct.pack('<QBBBBI', 1 if region else 0, 0, 1, 0, OOL, len(region))
    return bytes([sender]) + struct.pack('<H', len(message)) + message + b''.join(regions)


request = keyed_archive({'bundleIdentifier': 'com.apple.mobilesafari',
                         'URL': ('url', 'http://example.com/')})
# Requests beyond 4 KB travel out of line: a long URL, and the same request in XML.
long_url = 'http://example.com/' + 'a' * 20000
put('services', 'banner-region-long-url', region_message(
    0, [keyed_archive({'bundleIdentifier': 'com.google.chrome.ios', 'URL': ('url', long_url)})],
    CHROME))
put('services', 'banner-region-xml', region_message(0, [keyed_archive_xml(
    {'bundleIdentifier': 'com.apple.mobilesafari', 'URL': ('url', long_url)})]))
put('services', 'banner-stranger', inline_message(0, request, sender=STRANGER))
put('services', 'banner-no-trailer', inline_message(0, request, sender=NO_TRAILER))
put('services', 'banner-inline', inline_message(0, request))
put('services', 'banner-region', region_message(0, [request]))
put('services', 'banner-regions', region_message(0, [request, b'xyz', b'']))
put('services', 'banner-no-url', inline_message(0, keyed_archive({'bundleIdentifier': 'a.b'})))
put('services', 'banner-array-url', inline_message(
    0, keyed_archive({'bundleIdentifier': 'a.b', 'URL': ['http://a/', 'http://b/']})))
put('services', 'banner-xml', inline_message(0, plistlib.dumps({'bundleIdentifier': 'a.b'})))
put('services', 'banner-lying-length', inline_message(0, request, 4000))
put('services', 'unlocked', inline_message(1, b''))
put('services', 'lock-timeout', inline_message(2, b'\1\2\3'))
put('services', 'short',
    bytes([SAFARI]) + struct.pack('<H', 40) + header(COPY_SEND, 40, 2) + b'\0' * 16)


# Regression inputs: the shapes of faults found before, kept so that the test command replays them.
regressions = os.path.join(here, 'regressions')


def put_regression(harness, name, data):
    put(harness, name, data, regressions)


def shared_arrays_archive(levels):
    """A binary property list shaped as a keyed archive whose "$objects" is a chain of arrays, each
    holding the next twice: 152 bytes at 24 levels, which a parser that parses a shared object once
    per place it is shared takes 2**24 steps over."""
    objects = [b'\xd1\x01\x02', b'\x58$objects']  # {"$objects": array 2}
    for level in range(levels):
        objects.append(b'\xa2' + bytes([3 + level]) * 2)
    objects.append(b'\xa0')
    body, offsets = b'bplist00', []
    for obj in objects:
        offsets.append(len(body))
        body += obj
    table = len(body)
    body += bytes(offsets) if table < 256 else b''.join(struct.pack('>H', o) for o in offsets)
    size = 1 if table < 256 else 2
    return body + struct.pack('>6xBBQQQ', size, 1, len(objects), 0, table)


put_regression('services', 'shared-arrays-24-levels', inline_message(0, shared_arrays_archive(24)))
# A number far beyond what a preference's integer holds, once cast out of range.
put_regression('scenario', 'number-beyond-integers', b'device\nset PreventSleepTime 1e300\n')

# The settings reader: preferences files.
settings = {'Enabled': False, 'PreventSleepTime': 30, 'Openable': True,
            'OpenTabBackgroundSafari': False, 'OpenTabBackgroundChrome': True, 'Mobilizer': True,
            'SafariSurvivor': False, 'AddToReadingList': True, 'Notification': False,
            'BMEnable-com.example.radio': True, 'BMStartUpEnable-com.example.radio': True,
            'BMAutoRelaunchEnable-com.apple.mobilesafari': 1,
            'BMImmediatelyIdleSleepEnable-com.example.radio': 'YES'}
put('settings_file', 'binary', plistlib.dumps(settings, fmt=plistlib.FMT_BINARY))
put('settings_file', 'xml', plistlib.dumps(settings))
put('settings_file', 'odd-values', plistlib.dumps(
    {'Enabled': 'no', 'PreventSleepTime': 'nan', 'Openable': [1], 'Notification': {'a': 1},
     'BMEnable-com.example.radio': b'\1', 'Mobilizer': 1.5}, fmt=plistlib.FMT_BINARY))
put('settings_file', 'array', plistlib.dumps([1, 'two', {'Enabled': True}]))
put('settings_file', 'old-style', b'{ Enabled = NO; PreventSleepTime = 1e9; }')
put('settings_file', 'empty', b'')
put('settings_file', 'huge-sleep-time', b'{ Enabled = NO; PreventSleepTime = 1e93 }')

# The specifier files: a byte that picks the file, then the file.
resources = os.path.join(here, '..', '..', 'settings', 'Resources')
for index, name in enumerate(['Brightmantle', 'Egg', 'URLCopyFeature', 'Others', 'Info',
                              'Entry']):
    with open(os.path.join(resources, name + '.plist'), 'rb') as f:
        data = f.read()
    put('specifiers', name + '-xml', bytes([index]) + data)
    put('specifiers', name + '-binary',
        bytes([index]) + plistlib.dumps(plistlib.loads(data), fmt=plistlib.FMT_BINARY))
put('specifiers', 'filters', bytes([0]) + plistlib.dumps({'items': [
    {'cell': 'PSSwitchCell', 'key': 'A', 'defaults': 'x', 'pl_filter':
     {'CoreFoundationVersion': [800, 900]}},
    {'cell': 'PSSwitchCell', 'key': 'B', 'defaults': 'x', 'pl_filter':
     {'CoreFoundationVersion': ['a']}},
    {'cell': 'PSLinkListCell', 'key': 'BMEnable-', 'applications': True, 'defaults': 'x'},
    {'cell': 'PSSliderCell', 'key': 'C', 'defaults': 'x', 'min': 10, 'max': 'high',
     'default': 'five', 'PostNotification': 7}]}))

# The scenario parser: the scenarios of the test command.
scenarios = os.path.join(here, '..', 'scenarios')
for name in ['enabled-plays-on.scn', 'hostile-malformed.scn', 'lock-churn-ios70.scn',
             'settings-overscroll.scn', 'safari-tabs.scn', 'hostile-regions.scn',
             'all-features.scn', 'called-by.scn']:
    with open(os.path.join(scenarios, name), 'rb') as f:
        put('scenario', name, f.read())

# deviced: requests one after another, each a byte of flags (the count of memory files, 4: left
# unsealed, 8: another request follows), the files' sizes, then the packet (after its length
# when another follows).
OP = {name: i + 1 for i, name in enumerate(
    'Hello PortAllocate PortInsertRight PortDeallocate PortModRefs SpecialPort Send Receive '
    'BootstrapRegister BootstrapLookUp SandboxCheck RocketUnlock RocketLookUp Watch '
    'NotifyObserve NotifyPost PasteboardGet PasteboardSet EventReport EventsRead'.split())}
PORT, BOOTSTRAP = 0x1003, 0x1103


def request(op, body=b''):
    return struct.pack('<II', OP[op], 8 + len(body)) + body


def name_request(op, port, value, text):
    raw = text.encode()
    return request(op, struct.pack('<IiI', port, value, len(raw)) + raw.ljust(129, b'\0') +
                   b'\0' * 3)


def one_request(packet, regions=(), unsealed=False, more=False):
    flags = len(regions) | (4 if unsealed else 0) | (8 if more else 0)
    sizes = b''.join(struct.pack('<H', r) for r in regions)
    return bytes([flags]) + sizes + (struct.pack('<H', len(packet)) if more else b'') + packet


def deviced(name, packet, regions=(), unsealed=False):
    put('deviced_request', name, one_request(packet, regions, unsealed))


def deviced_several(name, requests):
    put('deviced_request', name,
        b''.join(one_request(packet, regions, unsealed, more=i + 1 < len(requests))
                 for i, (packet, regions, unsealed) in enumerate(requests)))


deviced('allocate', request('PortAllocate', struct.pack('<IIi', 0, 1, 0)))
deviced('insert', request('PortInsertRight', struct.pack('<IIi', PORT, 20, 0)))
deviced('deallocate', request('PortDeallocate', struct.pack('<IIi', PORT, 0, 0)))
deviced('mod-refs-receive', request('PortModRefs', struct.pack('<IIi', PORT, 1, -1)))
deviced('mod-refs-send', request('PortModRefs', struct.pack('<IIi', PORT, 0, 5)))
deviced('special', request('SpecialPort'))
message = header(COPY_SEND | (21 << 8), 32, 5) + b'abcd' + b'\0' * 4
deviced('send', request('Send', struct.pack('<II', 1, 0) + message))
ool = header(COPY_SEND | COMPLEX, 60, 0) + struct.pack('<I', 2) + \
    struct.pack('<QBBBBI', 0, 0, 1, 0, OOL, 100) + struct.pack('<QBBBBI', 0, 0, 1, 0, OOL, 3)
deviced('send-regions', request('Send', struct.pack('<II', 1, 0) + ool), (100, 3))
deviced('receive', request('Receive', struct.pack('<IIII', PORT, 2 | 0x100, 0, 4096)))
deviced('receive-small', request('Receive', struct.pack('<IIII', PORT, 2 | 0x100, 0, 8)))
deviced('register', name_request('BootstrapRegister', BOOTSTRAP, PORT, 'com.example.other'))
deviced('look-up', name_request('BootstrapLookUp', BOOTSTRAP, 0, 'com.example.fuzz'))
deviced('sandbox', name_request('SandboxCheck', 0, 1, 'com.example.fuzz'))
deviced('unlock', name_request('RocketUnlock', 0, 0, 'com.example.fuzz'))
deviced('watch', name_request('Watch', PORT, 0, 'x'))
deviced('observe', name_request('NotifyObserve', PORT, 0, 'com.example.other'))
deviced('post', name_request('NotifyPost', 0, 0, 'com.example.fuzz.changed'))
deviced('paste-get', request('PasteboardGet'))
deviced('paste-set', request('PasteboardSet', struct.pack('<II', 2, 9) + b'http://a/'))
deviced('event', request('EventReport', struct.pack('<II', 0, 16) + b'banner\ttitle=abc'))
deviced('events', request('EventsRead', struct.pack('<Q', 0)))
deviced('hello', request('Hello', struct.pack('<I', 1)))
deviced('send-regions-unsealed', request('Send', struct.pack('<II', 1, 0) + ool), (100, 3), True)
deviced('paste-set-file', request('PasteboardSet', struct.pack('<II', 1, 5000)), (5000,))
deviced('paste-set-file-unsealed', request('PasteboardSet', struct.pack('<II', 1, 5000)), (5000,),
        True)
deviced_several('allocate-insert-send', [
    (request('PortAllocate', struct.pack('<IIi', 0, 1, 0)), (), False),
    (request('PortInsertRight', struct.pack('<IIi', PORT, 20, 0)), (), False),
    (request('Send', struct.pack('<II', 1, 0) + message), (), False)])
deviced_several('paste-set-then-get', [
    (request('PasteboardSet', struct.pack('<II', 1, 5000)), (5000,), False),
    (request('PasteboardGet'), (), False)])

# Nesting near the readers' bound of 256 levels, in each text form: at it (read), past it
# (refused before GNUstep parses it), and the brackets, quotes and comments the scanners skip.
declaration = b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'


def xml_arrays(levels):
    return (declaration + b'<key>Enabled</key><false/><key>Deep</key>' + b'<array>' * levels +
            b'</array>' * levels + b'</dict></plist>\n')


def xml_dicts(levels):
    return (declaration + b'<key>Deep</key>' + b'<dict><key>k</key>' * levels + b'<true/>' +
            b'</dict>' * levels + b'</dict></plist>\n')


def text_lists(levels):
    return b'{ Enabled = NO; Deep = ' + b'(' * levels + b')' * levels + b'; }'


put('settings_file', 'xml-arrays-at-the-bound', xml_arrays(254))
put('settings_file', 'xml-arrays-past-the-bound', xml_arrays(255))
put('settings_file', 'xml-dicts-at-the-bound', xml_dicts(253))
put('settings_file', 'text-lists-at-the-bound', text_lists(255))
put('settings_file', 'text-lists-past-the-bound', text_lists(256))
put('settings_file', 'xml-markup-skipped',
    b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" '
    b'"http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n<!-- <array><array> -->'
    b'<plist version="1.0"><dict><key>Enabled</key><false/><key>Note</key>'
    b'<string>&lt;array&gt; &#40;</string><key>More</key><array><![CDATA[<array>]]></array>'
    b'</dict></plist>\n')
put('settings_file', 'text-skipped',
    b'{ Enabled = NO; /* ((( */ Note = "((\\"{{ \\101"; // {{{\n'
    b'  Data = <0fbd 77>; List = (a//b, (c), <*I5>); PreventSleepTime = 30; }')

# Files nested 200,000 deep (150,000 for dictionaries, to stay within the size bound of 4 MiB),
# which overflowed the stack of every host that read them.
put_regression('settings_file', 'xml-arrays-200000-deep', xml_arrays(200000))
put_regression('settings_file', 'xml-dicts-150000-deep', xml_dicts(150000))
put_regression('settings_file', 'text-lists-200000-deep', text_lists(200000))

