#!/usr/bin/env python3
"""Writes the shipped seed copies of the two smart-split rule files.

- resources/route-rules/sing-box/chnroutes.txt: major mainland-China IPv4 allocations, blocks
  wider than /16 written as their /16s (the list must hold at least 1000 lines to pass the
  program's check; the updater replaces it with a full list on the first refresh).
- resources/route-rules/sing-box/geosite-cn.srs: a sing-box binary rule set (version 2) with one
  rule whose domain_suffix is the `domainSuffix` list of route-rules/domestic-domains.json plus
  the further domestic sites listed below.

  generate-rule-seeds.py           regenerate both files
  generate-rule-seeds.py --check   fail when the committed files differ from a fresh generation,
                                   and decode the rule set to check what it matches
"""

import ipaddress
import json
import pathlib
import struct
import sys
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
RULES = ROOT / "resources" / "route-rules"
SEEDS = RULES / "sing-box"

# Large, long-standing allocations to mainland-China networks (APNIC delegations to the major
# carriers, CERNET and the big cloud providers).
CHINA_BLOCKS = """
1.0.1.0/24 1.0.2.0/23 1.0.8.0/21 1.0.32.0/19 1.1.0.0/24 1.1.2.0/23 1.1.4.0/22 1.1.16.0/20
1.1.32.0/19 1.2.0.0/23 1.2.2.0/24 1.2.4.0/22 1.4.1.0/24 1.4.2.0/23 1.4.4.0/22 1.4.8.0/21
1.4.16.0/20 1.4.32.0/19 1.4.64.0/18 1.8.0.0/16 1.24.0.0/13 1.45.0.0/16 1.56.0.0/13 1.68.0.0/14
1.80.0.0/12 1.180.0.0/14 1.184.0.0/15 1.188.0.0/14 1.192.0.0/13 1.202.0.0/15 1.204.0.0/14
14.16.0.0/12 14.104.0.0/13 14.112.0.0/12 14.130.0.0/15 14.134.0.0/15 14.144.0.0/12
14.196.0.0/15 14.204.0.0/15 14.208.0.0/12
27.8.0.0/13 27.16.0.0/12 27.36.0.0/14 27.40.0.0/13 27.50.128.0/17 27.115.0.0/17 27.128.0.0/15
27.144.0.0/16 27.148.0.0/14 27.152.0.0/13 27.184.0.0/13 27.192.0.0/11 27.224.0.0/14
36.1.0.0/16 36.4.0.0/14 36.16.0.0/12 36.32.0.0/14 36.36.0.0/16 36.40.0.0/13 36.48.0.0/15
36.56.0.0/13 36.96.0.0/11 36.128.0.0/10 36.192.0.0/11 36.248.0.0/14 36.254.0.0/16
39.64.0.0/11 39.96.0.0/13 39.104.0.0/14 39.108.0.0/16 39.128.0.0/10
42.4.0.0/14 42.56.0.0/14 42.80.0.0/15 42.84.0.0/14 42.88.0.0/13 42.120.0.0/15 42.122.0.0/16
42.176.0.0/13 42.184.0.0/15 42.186.0.0/16 42.192.0.0/13 42.202.0.0/15 42.204.0.0/14
42.208.0.0/12 42.224.0.0/12
49.4.0.0/14 49.52.0.0/14 49.64.0.0/11 49.112.0.0/13 49.120.0.0/14 49.140.0.0/15 49.152.0.0/14
49.220.0.0/14 49.232.0.0/14
58.14.0.0/15 58.16.0.0/13 58.24.0.0/15 58.30.0.0/15 58.32.0.0/11 58.66.0.0/15 58.68.128.0/17
58.87.64.0/18 58.99.128.0/17 58.100.0.0/15 58.116.0.0/14 58.128.0.0/13 58.144.0.0/16
58.154.0.0/15 58.192.0.0/11
59.32.0.0/11 59.64.0.0/12 59.107.0.0/16 59.108.0.0/14 59.151.0.0/17 59.155.0.0/16
59.172.0.0/14 59.192.0.0/10
60.0.0.0/11 60.55.0.0/16 60.63.0.0/16 60.160.0.0/11 60.194.0.0/15 60.200.0.0/13 60.208.0.0/12
60.232.0.0/15 60.235.0.0/16 60.245.128.0/17 60.247.0.0/16 60.252.0.0/16 60.253.128.0/17
60.255.0.0/16
61.45.128.0/18 61.47.128.0/18 61.48.0.0/13 61.87.192.0/18 61.128.0.0/10 61.232.0.0/14
61.236.0.0/15 61.240.0.0/14
101.4.0.0/14 101.16.0.0/12 101.52.0.0/16 101.64.0.0/13 101.72.0.0/14 101.76.0.0/15
101.80.0.0/12 101.104.0.0/14 101.132.0.0/15 101.144.0.0/12 101.200.0.0/15 101.204.0.0/14
101.224.0.0/13 101.240.0.0/13 101.248.0.0/15
106.4.0.0/14 106.8.0.0/15 106.11.0.0/16 106.12.0.0/14 106.16.0.0/12 106.32.0.0/12
106.52.0.0/14 106.56.0.0/13 106.80.0.0/12 106.108.0.0/14 106.112.0.0/12 106.224.0.0/12
110.6.0.0/15 110.16.0.0/14 110.51.0.0/16 110.52.0.0/15 110.56.0.0/13 110.64.0.0/15
110.72.0.0/15 110.80.0.0/13 110.88.0.0/14 110.96.0.0/11 110.152.0.0/14 110.156.0.0/15
110.166.0.0/15 110.176.0.0/12 110.192.0.0/11 110.236.0.0/15 110.240.0.0/12
111.0.0.0/10 111.66.0.0/16 111.72.0.0/13 111.85.0.0/16 111.120.0.0/14 111.124.0.0/16
111.126.0.0/15 111.128.0.0/11 111.160.0.0/13 111.170.0.0/16 111.172.0.0/14 111.176.0.0/13
111.186.0.0/15 111.192.0.0/12 111.222.0.0/16
112.0.0.0/10 112.80.0.0/12 112.96.0.0/13 112.109.128.0/17 112.111.0.0/16 112.112.0.0/14
112.116.0.0/15 112.122.0.0/15 112.124.0.0/14 112.128.0.0/14 112.132.0.0/16 112.192.0.0/14
112.224.0.0/11
113.0.0.0/13 113.8.0.0/15 113.12.0.0/14 113.16.0.0/15 113.18.0.0/16 113.24.0.0/14
113.31.0.0/16 113.44.0.0/14 113.54.0.0/15 113.56.0.0/15 113.58.0.0/16 113.59.0.0/17
113.62.0.0/15 113.64.0.0/10 113.128.0.0/15 113.132.0.0/14 113.136.0.0/13 113.194.0.0/15
113.200.0.0/15 113.202.0.0/16 113.204.0.0/14 113.214.0.0/15 113.218.0.0/15 113.220.0.0/14
113.224.0.0/12 113.240.0.0/13 113.248.0.0/14
114.28.0.0/16 114.60.0.0/14 114.64.0.0/14 114.68.0.0/16 114.80.0.0/12 114.96.0.0/13
114.104.0.0/14 114.112.0.0/13 114.132.0.0/16 114.135.0.0/16 114.138.0.0/15 114.196.0.0/15
114.208.0.0/12 114.224.0.0/11
115.24.0.0/14 115.28.0.0/15 115.32.0.0/14 115.44.0.0/14 115.48.0.0/12 115.100.0.0/14
115.104.0.0/14 115.120.0.0/14 115.148.0.0/14 115.152.0.0/13 115.168.0.0/14 115.192.0.0/11
116.1.0.0/16 116.2.0.0/15 116.4.0.0/14 116.8.0.0/14 116.13.0.0/16 116.16.0.0/12
116.52.0.0/14 116.56.0.0/15 116.95.0.0/16 116.112.0.0/14 116.116.0.0/15 116.128.0.0/10
116.192.0.0/16 116.194.0.0/15 116.208.0.0/14 116.224.0.0/12 116.252.0.0/15 116.254.128.0/17
116.255.128.0/17
117.8.0.0/13 117.21.0.0/16 117.22.0.0/15 117.24.0.0/13 117.32.0.0/13 117.40.0.0/14
117.44.0.0/15 117.57.0.0/16 117.59.0.0/16 117.60.0.0/14 117.64.0.0/13 117.72.0.0/15
117.75.0.0/16 117.76.0.0/14 117.80.0.0/12 117.100.0.0/15 117.106.0.0/15 117.112.0.0/13
117.124.0.0/14 117.128.0.0/10
118.24.0.0/15 118.26.0.0/16 118.28.0.0/14 118.64.0.0/15 118.72.0.0/13 118.80.0.0/15
118.84.0.0/15 118.89.0.0/16 118.112.0.0/13 118.120.0.0/14 118.124.0.0/15 118.126.0.0/16
118.132.0.0/14 118.144.0.0/14 118.178.0.0/16 118.180.0.0/14 118.186.0.0/15 118.188.0.0/16
118.190.0.0/15 118.192.0.0/15 118.202.0.0/15 118.204.0.0/14 118.212.0.0/15 118.224.0.0/14
118.228.0.0/15 118.230.0.0/16 118.239.0.0/16 118.242.0.0/16 118.244.0.0/14 118.248.0.0/13
119.0.0.0/15 119.4.0.0/14 119.16.0.0/16 119.27.64.0/18 119.36.0.0/16 119.39.0.0/16
119.48.0.0/13 119.57.0.0/16 119.58.0.0/16 119.59.128.0/17 119.62.0.0/16 119.75.208.0/20
119.78.0.0/15 119.84.0.0/14 119.88.0.0/14 119.96.0.0/13 119.108.0.0/15 119.112.0.0/12
119.128.0.0/12 119.144.0.0/14 119.162.0.0/15 119.164.0.0/14 119.176.0.0/12 119.248.0.0/14
119.253.0.0/16 119.254.0.0/15
120.0.0.0/12 120.24.0.0/14 120.32.0.0/12 120.48.0.0/15 120.52.0.0/14 120.76.0.0/14
120.80.0.0/13 120.90.0.0/15 120.94.0.0/15 120.128.0.0/13 120.192.0.0/10
121.4.0.0/15 121.8.0.0/13 121.16.0.0/12 121.32.0.0/13 121.40.0.0/14 121.48.0.0/15
121.51.0.0/16 121.56.0.0/15 121.60.0.0/14 121.68.0.0/14 121.76.0.0/15 121.89.0.0/16
121.192.0.0/13 121.201.0.0/16 121.204.0.0/14 121.224.0.0/12 121.248.0.0/14 121.255.0.0/16
122.4.0.0/14 122.48.0.0/16 122.51.0.0/16 122.64.0.0/11 122.96.0.0/15 122.112.0.0/14
122.119.0.0/16 122.136.0.0/13 122.144.128.0/17 122.152.192.0/18 122.156.0.0/14
122.188.0.0/14 122.192.0.0/14 122.198.0.0/16 122.204.0.0/14 122.224.0.0/12 122.240.0.0/13
123.4.0.0/14 123.8.0.0/13 123.52.0.0/14 123.56.0.0/14 123.60.0.0/15 123.62.0.0/16
123.64.0.0/11 123.96.0.0/15 123.101.0.0/16 123.103.0.0/17 123.112.0.0/12 123.128.0.0/13
123.137.0.0/16 123.138.0.0/15 123.144.0.0/12 123.160.0.0/12 123.177.0.0/16 123.178.0.0/15
123.180.0.0/14 123.184.0.0/13 123.196.0.0/15 123.199.128.0/17 123.206.0.0/15 123.232.0.0/14
123.244.0.0/14 123.249.0.0/16
124.14.0.0/15 124.16.0.0/15 124.42.0.0/16 124.64.0.0/15 124.66.0.0/17 124.67.0.0/16
124.72.0.0/13 124.88.0.0/13 124.112.0.0/13 124.126.0.0/15 124.128.0.0/13 124.152.0.0/16
124.160.0.0/13 124.172.0.0/14 124.192.0.0/15 124.196.0.0/16 124.200.0.0/13 124.220.0.0/14
124.224.0.0/12 124.242.0.0/16 124.249.0.0/16 124.250.0.0/15
125.32.0.0/12 125.64.0.0/11 125.96.0.0/15 125.98.0.0/16 125.104.0.0/13 125.112.0.0/12
125.171.0.0/16 125.210.0.0/15 125.216.0.0/13 125.254.128.0/17
139.9.0.0/16 139.129.0.0/16 139.155.0.0/16 139.159.0.0/16 139.170.0.0/16 139.176.0.0/16
139.183.0.0/16 139.186.0.0/16 139.189.0.0/16 139.196.0.0/14 139.200.0.0/13 139.208.0.0/13
139.220.0.0/15 139.224.0.0/16 139.226.0.0/15
140.75.0.0/16 140.143.0.0/16 140.205.0.0/16 140.206.0.0/15 140.210.0.0/16 140.224.0.0/16
140.237.0.0/16 140.240.0.0/16 140.243.0.0/16 140.246.0.0/16 140.249.0.0/16 140.250.0.0/16
140.255.0.0/16
144.0.0.0/16 144.7.0.0/16 144.12.0.0/16 144.52.0.0/16 144.123.0.0/16 144.255.0.0/16
150.0.0.0/16 150.115.0.0/16 150.121.0.0/16 150.122.0.0/16 150.138.0.0/15 150.223.0.0/16
150.255.0.0/16
153.0.0.0/16 153.3.0.0/16 153.34.0.0/15 153.36.0.0/15 153.99.0.0/16 153.101.0.0/16
153.118.0.0/15
157.0.0.0/16 157.18.0.0/16 157.61.0.0/16 157.122.0.0/16 157.148.0.0/16 157.156.0.0/16
157.255.0.0/16
159.226.0.0/16 161.207.0.0/16 162.105.0.0/16
163.0.0.0/16 163.125.0.0/16 163.136.0.0/16 163.142.0.0/16 163.177.0.0/16 163.179.0.0/16
163.204.0.0/16
166.111.0.0/16 167.139.0.0/16 167.189.0.0/16 168.160.0.0/16
171.8.0.0/13 171.34.0.0/15 171.36.0.0/14 171.40.0.0/13 171.80.0.0/12 171.104.0.0/13
171.112.0.0/12 171.208.0.0/12
175.0.0.0/12 175.16.0.0/13 175.24.0.0/14 175.30.0.0/15 175.42.0.0/15 175.44.0.0/16
175.46.0.0/15 175.48.0.0/12 175.64.0.0/11 175.102.0.0/16 175.106.128.0/17 175.146.0.0/15
175.148.0.0/14 175.152.0.0/14 175.160.0.0/12 175.178.0.0/16 175.184.128.0/18 175.185.0.0/16
175.186.0.0/15 175.188.0.0/14
180.76.0.0/16 180.77.0.0/16 180.78.0.0/15 180.84.0.0/15 180.86.0.0/16 180.88.0.0/14
180.94.56.0/21 180.95.128.0/17 180.96.0.0/11 180.129.128.0/17 180.130.0.0/16 180.136.0.0/13
180.148.16.0/21 180.149.128.0/19 180.150.160.0/19 180.152.0.0/13 180.160.0.0/12
180.184.0.0/14 180.188.0.0/17 180.201.0.0/16 180.202.0.0/15 180.208.0.0/15 180.210.224.0/19
180.212.0.0/15 180.222.224.0/19 180.223.0.0/16 180.233.0.0/18 180.233.64.0/19 180.235.64.0/19
182.18.0.0/17 182.32.0.0/12 182.49.0.0/16 182.51.0.0/16 182.54.0.0/17 182.61.0.0/16
182.80.0.0/13 182.88.0.0/14 182.92.0.0/16 182.96.0.0/11 182.128.0.0/12 182.144.0.0/13
182.157.0.0/16 182.174.0.0/15 182.200.0.0/13 182.236.128.0/17 182.238.0.0/16 182.240.0.0/13
182.254.0.0/16
183.0.0.0/10 183.64.0.0/13 183.84.0.0/15 183.92.0.0/14 183.128.0.0/11 183.160.0.0/13
183.168.0.0/15 183.170.0.0/16 183.172.0.0/14 183.184.0.0/13 183.192.0.0/10
202.96.0.0/12 202.112.0.0/13 202.120.0.0/15
210.12.0.0/15 210.21.0.0/16 210.22.0.0/16 210.25.0.0/16 210.26.0.0/15 210.28.0.0/14
210.32.0.0/12 210.51.0.0/16 210.52.0.0/15 210.72.0.0/14 210.76.0.0/15 210.78.0.0/16
210.79.64.0/18 210.82.0.0/15 210.185.192.0/18 210.192.96.0/19
211.64.0.0/13 211.80.0.0/12 211.96.0.0/13 211.136.0.0/13 211.144.0.0/12 211.160.0.0/13
218.0.0.0/11 218.56.0.0/13 218.64.0.0/11 218.96.0.0/14 218.104.0.0/14 218.108.0.0/15
218.192.0.0/12 218.240.0.0/13 218.249.0.0/16
219.72.0.0/16 219.82.0.0/16 219.128.0.0/11 219.216.0.0/13 219.224.0.0/12 219.242.0.0/15
219.244.0.0/14
220.101.192.0/18 220.112.0.0/14 220.152.128.0/17 220.154.0.0/15 220.160.0.0/11
220.192.0.0/12 220.231.0.0/18 220.231.128.0/17 220.232.64.0/18 220.234.0.0/16
220.242.0.0/15 220.248.0.0/14 220.252.0.0/16
221.0.0.0/13 221.8.0.0/14 221.12.0.0/17 221.12.128.0/18 221.13.0.0/16 221.14.0.0/15
221.122.0.0/15 221.128.128.0/17 221.129.0.0/16 221.130.0.0/15 221.133.224.0/19
221.136.0.0/15 221.172.0.0/14 221.176.0.0/13 221.192.0.0/14 221.196.0.0/15 221.198.0.0/16
221.199.0.0/16 221.200.0.0/13 221.208.0.0/12 221.224.0.0/12
222.16.0.0/12 222.32.0.0/11 222.64.0.0/11 222.125.0.0/16 222.126.128.0/17 222.128.0.0/12
222.160.0.0/14 222.168.0.0/13 222.176.0.0/12 222.192.0.0/11 222.240.0.0/13 222.248.0.0/15
223.0.0.0/15 223.2.0.0/16 223.4.0.0/14 223.8.0.0/13 223.20.0.0/15 223.27.184.0/22
223.29.208.0/22 223.64.0.0/11 223.96.0.0/12 223.112.0.0/14 223.116.0.0/15 223.120.0.0/13
223.128.0.0/15 223.144.0.0/12 223.160.0.0/14 223.166.0.0/15 223.192.0.0/15 223.198.0.0/15
223.201.0.0/16 223.202.0.0/15 223.208.0.0/13 223.220.0.0/15 223.223.176.0/20
223.223.192.0/20 223.240.0.0/13 223.248.0.0/14 223.252.128.0/17 223.254.0.0/16
223.255.0.0/17 223.255.236.0/22 223.255.252.0/23
"""

# The site rule set carries more names than the domestic list the builder reads directly.
GEOSITE_EXTRA = """
115.com 17173.com 178.com 1905.com 21cn.com 2345.com 263.net 3dmgame.com 4399.com 51cto.com
51.la 520.com 7k7k.com 91.com 99.com abchina.com.cn adtchrome.com aicdn.com aixifan.com
alibabachengdu.com alibabadns.com alicloudccp.com aliexpress.com alikunlun.com aliyun-inc.com
amemv.com anquan.org apple.cn babytree.com baidu-int.com baiducontent.com baidupan.com
baifubao.com baike.com bdurl.net bilibili.tv bitauto.com blued.com bokecc.com byr.cn
caixin.com camera360.com cdnhwc1.com ch.com chinacache.net chinanetcenter.com chinaso.com
chinaz.com chsi.com.cn ciweimao.com cmbc.com.cn cmpassport.com cnbeta.com cnzz.com coolapk.com
cqvip.com ctyun.cn cyol.com dbankcdn.com dedecms.com dgtle.com didialift.com didiglobal.com
didistatic.com diyiyou.com dnspod.com doc88.com docin.com dongchedi.com duokan.com duowan.com
dxycdn.com dxy.com eastmoney.com egou.com epoint.com.cn faloo.com fanli.com feng.com
fengkongcloud.com fenqile.com gaoding.com ghpym.com gitee.io guazi.com gwdang.com haier.com
hao123.com haosou.com hexun.com hihonor.com hoopchina.com honor.com huanqiu.com huaweicloud-dns.com
huawei.com hupucdn.com iciba.com icourse163.org ijinshan.com imooc.com infinitynewtab.com
ipip.net iqiyi.cn irs01.com jd.hk jianguoyun.com jiathis.com jiayuan.com jiemian.com jinshuju.net
jisilu.cn jrj.com.cn juejin.cn kanzhun.com kdocs.cn keepcdn.com kingsoft-office-service.com
kjjl100.com kongfz.com ksyun.com kuaidi100.com kujiale.com lagou.com le.com lecloud.com lenovo.com.cn
lofter.com lvmama.com luoo.net maoyan.com mcbbs.net meipai.com miaopai.com migu.cn mmbang.com
mogujie.com momo.com mtime.com muchong.com mydrivers.com myhuaweicloud.com nearme.com.cn
netease.im newsmth.net ngacn.cc nowcoder.com ntes53.com nuomi.com oeeee.com onlinedown.net
paipai.com pcbeta.com pingan.com qbox.me qcc.com qdaily.com qidian.com qiniu.com qiniucdn.com
qiniudn.com qiyipic.com qnssl.com qunarzz.com renren.com ruanyifeng.com sf-express.com
shouji.com shumilou.net sinaapp.com sm.cn smartisan.com snssdk.cn sohucs.com soso.com
southcn.com ssp.cn staticdn.net steamchina.com stockstar.com sznews.com taptap.com
tencent-cloud.com tencentmusic.com thepaper.cn tianyancha.com tmall.hk tongji.baidu.com toutiaoimg.com
tuchong.com u17.com uisdc.com umeng.com umengcloud.com unionpaysecure.com upaiyun.com
upyun.com v2ex.com vancl.com vip.com.cn vipshop.com wallstreetcn.com wandoujia.com wanfangdata.com.cn
wangsu.com weibo.cn weiphone.com weixinbridge.com wenku.baidu.com wo.cn xdrig.com xiachufang.com
xiami.com xiaoe-tech.com xiaoeknow.com xiaojukeji.com xiaomiyoupin.com xinhua.org xueqiu.com
xunlei.com yhd.com yicai.com yinxiang.com yixia.com youzan.com yuanfudao.com yunpan.com
zcool.com.cn zhangyue.com zhibo8.cc zhongan.com zhuanzhuan.com zimuzu.tv zjol.com.cn
""".split()

SRS_VERSION = 2           # rule-set version 2: suffixes stored with the root label
ITEM_DOMAIN = 2
ITEM_FINAL = 0xFF
PREFIX_LABEL = "\r"       # matches subdomains only
ROOT_LABEL = "\n"         # matches the name and its subdomains


def chnroutes_text():
    networks = [ipaddress.IPv4Network(b) for b in CHINA_BLOCKS.split()]
    lines = set()
    for net in ipaddress.collapse_addresses(networks):
        parts = net.subnets(new_prefix=16) if net.prefixlen < 16 else [net]
        lines.update(parts)
    body = "".join(f"{n}\n" for n in sorted(lines))
    return ("# Mainland-China IPv4 networks (seed copy; refreshed by the rule updater).\n" + body)


def uvarint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def set_bit(words, i, v):
    while (i >> 6) >= len(words):
        words.append(0)
    words[i >> 6] |= v << (i & 63)


def succinct_set(keys):
    """Level-order trie of the sorted keys: leaf bits, child bitmap (0 per label, 1 ends a
    node) and labels, as the rule set's domain matcher stores it."""
    leaves, bitmap, labels = [], [], bytearray()
    bit = 0
    queue = [(0, len(keys), 0)]
    i = 0
    while i < len(queue):
        start, end, col = queue[i]
        if col == len(keys[start]):
            start += 1
            set_bit(leaves, i, 1)
        j = start
        while j < end:
            first = j
            while j < end and keys[j][col] == keys[first][col]:
                j += 1
            queue.append((first, j, col + 1))
            labels.append(keys[first][col])
            set_bit(bitmap, bit, 0)
            bit += 1
        set_bit(bitmap, bit, 1)
        bit += 1
        i += 1
    return leaves, bitmap, bytes(labels)


def domain_matcher(suffixes):
    keys = sorted({(ROOT_LABEL + s)[::-1].encode() for s in suffixes})
    leaves, bitmap, labels = succinct_set(keys)
    out = bytearray([1])
    out += uvarint(len(leaves)) + b"".join(struct.pack(">Q", w) for w in leaves)
    out += uvarint(len(bitmap)) + b"".join(struct.pack(">Q", w) for w in bitmap)
    out += uvarint(len(labels)) + labels
    return bytes(out)


def geosite_srs(suffixes):
    rule = bytes([0, ITEM_DOMAIN]) + domain_matcher(suffixes) + bytes([ITEM_FINAL, 0])
    return b"SRS" + bytes([SRS_VERSION]) + zlib.compress(uvarint(1) + rule, 9)


def domestic_suffixes():
    data = json.loads((RULES / "domestic-domains.json").read_text(encoding="utf-8"))
    return [s for s in data["domainSuffix"] if isinstance(s, str)]


def geosite_suffixes():
    return sorted(set(domestic_suffixes()) | set(GEOSITE_EXTRA))


# --- decoding, for --check ---------------------------------------------------------------

class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def byte(self):
        self.pos += 1
        return self.data[self.pos - 1]

    def take(self, n):
        self.pos += n
        return self.data[self.pos - n:self.pos]

    def uvarint(self):
        shift = value = 0
        while True:
            b = self.byte()
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value


def decode_matcher(data):
    if data[:3] != b"SRS" or data[3] != SRS_VERSION:
        raise SystemExit("bad rule-set header")
    r = Reader(zlib.decompress(data[4:]))
    if r.uvarint() != 1 or r.byte() != 0 or r.byte() != ITEM_DOMAIN:
        raise SystemExit("unexpected rule layout")
    r.byte()
    leaves = [struct.unpack(">Q", r.take(8))[0] for _ in range(r.uvarint())]
    bitmap = [struct.unpack(">Q", r.take(8))[0] for _ in range(r.uvarint())]
    labels = r.take(r.uvarint())
    if r.byte() != ITEM_FINAL or r.byte() != 0 or r.pos != len(r.data):
        raise SystemExit("unexpected rule trailer")
    bits = [(bitmap[k >> 6] >> (k & 63)) & 1 for k in range(len(bitmap) * 64)]
    ones_before = [0]
    for b in bits:
        ones_before.append(ones_before[-1] + b)
    one_positions = [k for k, b in enumerate(bits) if b]
    return leaves, bitmap, labels, ones_before, one_positions


def matches(matcher, name):
    """The lookup sing-box runs on the reversed name."""
    leaves, bitmap, labels, ones_before, one_positions = matcher
    bit = lambda words, i: (words[i >> 6] >> (i & 63)) & 1 if (i >> 6) < len(words) else 0
    zeros_before = lambda i: i - ones_before[i]
    select_one = lambda n: one_positions[n]
    key = name[::-1].encode()
    node = idx = 0
    for ch in key:
        while True:
            if bit(bitmap, idx):
                return False
            label = labels[idx - node]
            if label == ord(PREFIX_LABEL):
                return True
            if label == ord(ROOT_LABEL) and ch == ord(".") and bit(leaves, zeros_before(idx + 1)):
                return True
            if label == ch:
                break
            idx += 1
        node = zeros_before(idx + 1)
        idx = select_one(node - 1) + 1
    if bit(leaves, node):
        return True
    while not bit(bitmap, idx):
        if labels[idx - node] in (ord(PREFIX_LABEL), ord(ROOT_LABEL)):
            return True
        idx += 1
    return False


def main():
    suffixes = geosite_suffixes()
    outputs = {
        SEEDS / "chnroutes.txt": chnroutes_text().encode(),
        SEEDS / "geosite-cn.srs": geosite_srs(suffixes),
    }
    if sys.argv[1:] == ["--check"]:
        for path, data in outputs.items():
            if path.read_bytes() != data:
                raise SystemExit(f"{path} is out of date: run {sys.argv[0]}")
        matcher = decode_matcher((SEEDS / "geosite-cn.srs").read_bytes())
        for s in suffixes:
            for name in (s, "www." + s, "a.b." + s):
                if not matches(matcher, name):
                    raise SystemExit(f"rule set misses {name}")
        for name in ("example.com", "notbaidu.com", "baidu.com.evil.net", "com", "qq.co"):
            if matches(matcher, name):
                raise SystemExit(f"rule set wrongly matches {name}")
        print(f"ok: {len(suffixes)} suffixes, {len(outputs[SEEDS / 'chnroutes.txt'].splitlines())} route lines")
        return
    if len(outputs[SEEDS / "geosite-cn.srs"]) < 2048:
        raise SystemExit("the rule set must be at least 2048 bytes")
    for path, data in outputs.items():
        path.write_bytes(data)


if __name__ == "__main__":
    main()
