#!/usr/bin/env python3
"""Writes the committed fuzz seeds: real datagrams recorded by vexnet-seed-capture, parameter
sets of the test fixtures (x264/x265 output), token-service replies, texts and a log group.

    build/<dir>/tools/soak/vexnet-seed-capture /tmp/capture
    tools/soak/make_seeds.py /tmp/capture
"""
import base64, os, re, struct, sys

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.normpath(os.path.join(here, '..', '..'))
cap = sys.argv[1]
root = os.path.join(top, 'fuzz', 'seeds')
def rd(n): return open(os.path.join(cap,n),'rb').read()
def put(target,name,data):
    d=os.path.join(root,target); os.makedirs(d,exist_ok=True)
    open(os.path.join(d,name),'wb').write(data)
files=sorted(os.listdir(cap))
sig=[f for f in files if not re.search(r'rtp|rtcp|keyinfo',f)]
for f in sig:
    if f.startswith('down-'):
        put('signalling_codec',f[5:],rd(f)); put('signalling_client',f[5:],rd(f))
    put('testsfu_wire',f,rd(f))
rtcp=[f for f in files if 'rtcp' in f and f.endswith(('-1','-2'))]
for f in rtcp: put('rtcp_compound',f,rd(f))
for f in ['up-rtcp-205-1','up-rtcp-206-1','up-rtcp-201-1']:
    if f in files: put('testsfu_relay',f,rd(f))
for f in ['up-rtp-pt100-1','up-rtp-pt100-2','up-rtp-pt127-1']: put('testsfu_relay',f,rd(f))
vid=[rd(f) for f in files if f.startswith('down-rtp-pt100')]
aud=[rd(f) for f in files if f.startswith('down-rtp-pt127')]
for i,p in enumerate(vid[:3]): put('rtp_header','video-%d'%i,p)
for i,p in enumerate(aud[:2]): put('rtp_header','audio-red-%d'%i,p)
for i,p in enumerate(aud[:2]):
    put('audio_redundancy_reader','audio-red-%d'%i,p)
    put('playout_packets','audio-red-%d'%i,p)
    # The same packet as plain Opus (payload type 111).
    q=bytearray(p); q[1]=(q[1]&0x80)|111; put('playout_packets','audio-opus-%d'%i,bytes(q))
for i,c in enumerate([0,1,3,4]):
    put('transport_routing','video-ctl%d'%c,bytes([c])+vid[i%len(vid)])
    put('transport_routing','audio-ctl%d'%c,bytes([c])+aud[i%len(aud)])
put('transport_routing','rtcp-ctl0',bytes([0])+rd('down-rtcp-200-1'))
# receive statistics: records of a control byte (length 12 + low five bits) and RTP bytes.
rec=b''
for i,p in enumerate(vid[:3]+aud[:3]):
    c=0x1F|((i%4)<<5); rec+=bytes([c])+p[:43]
put('receive_stats','video-audio-headers',rec)
# video assembly: H.264 flag byte, then [length][sequence step][timestamp step][RTP bytes].
va=bytes([0])
for i,p in enumerate(vid[:3]):
    p=p[:255]; va+=bytes([len(p),1,0])+p
put('video_assembly','h264-packets',va)
kp=[rd(f) for f in files if f.startswith('keyinfo-payload')]
blob=bytes([0])
for p in kp: blob+=struct.pack('>H',len(p))+p
put('key_info','key-info-pieces',blob)
put('key_info','encrypted-frame',bytes([0x80])+vid[0][12:])
# parameter sets of the project's fixtures (x264/x265 output)
src=open(os.path.join(top, 'tests', 'support', 'bitstream_fixtures.cc')).read()
arr={}
for m in re.finditer(r'const uint8_t (k\w+)\[\d+\] = \{([^}]*)\}',src):
    arr[m.group(1)]=bytes(int(x,16) for x in re.findall(r'0x[0-9a-fA-F]+',m.group(2)))
sc=b'\0\0\0\1'
for name in ['640x360High','320x240Baseline','352x288High444']:
    sps=arr['kH264Sps'+name]; pps=arr['kH264Pps'+name]
    put('h264_sps','sps-'+name,bytes([1])+sps[1:])
    put('nal_packet','h264-annexb-'+name,bytes([0])+sc+sps+sc+pps+sc+b'\x65\x88\x84\x00\x33')
    lp=b''.join(struct.pack('>I',len(u))+u for u in [sps,pps,b'\x65\x88\x84\x00\x33'])
    put('nal_packet','h264-lengths-'+name,bytes([2])+lp)
for name in ['1280x720Main','416x240Main10','352x288Main444']:
    vps=arr['kH265Vps'+name]; sps=arr['kH265Sps'+name]; pps=arr['kH265Pps'+name]
    put('hevc_ps','ps-'+name,bytes([len(vps)-2])+vps[2:]+sps[2:])
    put('hvcc','ps-'+name,bytes([len(vps)-2,len(sps)-2])+vps[2:]+sps[2:]+pps[2:])
    put('nal_packet','h265-annexb-'+name,bytes([1])+sc+vps+sc+sps+sc+pps+sc+b'\x26\x01\xaf\x00')
def cred(tok,i,sec,exp): return '{"SecurityToken":"%s","AccessKeyId":"%s","AccessKeySecret":"%s","Expiration":"%s"}'%(tok,i,sec,exp)
for role,member in [(1,'KivAuthResult'),(0,'PelAuthResult')]:
    body='{"RequestId":"r","%s":"%s"}'%(member,base64.b64encode(cred('tok-1','id-1','sec-1','2030-01-01T00:00:00Z').encode()).decode())
    put('zan_reply','reply-'+member,bytes([role])+body.encode())
for i,u in enumerate(['rtmp://127.0.0.1/live/demo@sfu_ip=127.0.0.1&sfu_port=9000&subaudio=no',
    'rtmp://example.invalid/app/stream?trackmode=quvane','rtmp://h/a/%41%20b%zz%2','artc://h:1935/a/s@jitterbuffer=300']):
    put('url_decode','url-%d'%i,u.encode())
for i,o in enumerate(['subaudio=no&subvideo=no&audiorate=48000&sfu_ip=127.0.0.1&sfu_port=9000&jitterbuffer=300',
    'audio_msid=a-1&video_msid=v-1&audiorate=44100','=&&x=&=y']):
    put('process_options','options-%d'%i,o.encode())
for i,t in enumerate(['code=105,when=1700000000000,where=na,who=7,desc="ts:1,timeInterval:1000"',
    'code=20055,when=1,where=session,who=0,desc="connection lost"','code=1,when=,who=,desc="']):
    put('parse_message_string','message-%d'%i,t.encode())
# telephone event: event 5, end bit, volume 10, duration 800; comfort noise: level and reflection coefficients.
put('playout_dtmf_cng','dtmf-event',bytes([5,0x8a,0x03,0x20,0x10]))
put('playout_dtmf_cng','cng-sid',bytes([0x28,0x80,0x7f,0x70,0x60,0x50,0x40,0x30,0x20,0x10]))

# A serialised log group: two logs (time, contents), a topic and a source, behind the new time.
def varint(n):
    out = b''
    while True:
        b = n & 0x7f
        n >>= 7
        if not n:
            return out + bytes([b])
        out += bytes([b | 0x80])
def ld(field, data): return bytes([(field << 3) | 2]) + varint(len(data)) + data
log = bytes([0x08]) + varint(1700000000) + ld(2, ld(1, b'event') + ld(2, b'publish')) + ld(2, ld(1, b'uid') + ld(2, b'7'))
put('log_group', 'two-logs-topic-source', (1700000500).to_bytes(4, 'little') + ld(1, log) + ld(1, log) + ld(3, b'topic') + ld(4, b'source'))
