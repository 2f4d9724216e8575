#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "core/mime_types.h"

namespace {

TEST(MimeTypes, LookupByTheTextFromTheLastDot) {
  struct Case {
    const char* name;
    const char* expected;  // nullptr: not found, the caller keeps its own default
  } cases[] = {
      {"index.html", "text/html"},
      {"page.htm", "text/html"},
      {"photo.jpg", "image/jpeg"},
      {"photo.JPG", nullptr},  // case-sensitive: upper-case extensions are not found
      {"report.pdf", "application/pdf"},
      {"report.PDF", nullptr},
      {"report.Pdf", nullptr},
      {"archive.tar.gz", "application/x-gzip"},  // only the last part counts
      {"backup.2021.tgz", "application/x-gzip"},
      {"a.b.c.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"Makefile", nullptr},  // no dot: no lookup
      {"", nullptr},
      {"notes.", nullptr},  // trailing dot: "." is no key
      {".", nullptr},
      {".profile", nullptr},  // leading dot only: looked up whole, absent
      {".txt", "text/plain"},
      {"readme.md", nullptr},
      {"film.mkv", nullptr},
      {"pack.7z", nullptr},
      {"clip.webm", nullptr},
      {"song.m4a", nullptr},
      {"dir.d/file", nullptr},  // a dot in a folder name never yields a key: no key holds "/"
      {"/photos.2020/cat.png", "image/png"},
      {"x.fe_launch", "application/vnd.denovo.fcselayout-link"},
      {"x.n-gage", "application/vnd.nokia.n-gage.symbian.install"},
      {"x.ice", "x-conference/x-cooltalk"},
      {"x.xyz", "chemical/x-xyz"},
  };
  for (const auto& c : cases) {
    auto type = mime_type_for(c.name);
    if (c.expected == nullptr) {
      EXPECT_FALSE(type.has_value()) << c.name << " gave " << *type;
    } else {
      ASSERT_TRUE(type.has_value()) << c.name;
      EXPECT_EQ(*type, c.expected) << c.name;
    }
  }
}

TEST(MimeTypes, FixedEntries) {
  const std::pair<const char*, const char*> fixed[] = {
      {".a", "application/octet-stream"},
      {".diff", "text/plain"},
      {".gz", "application/x-gzip"},
      {".kil", "application/x-killustrator"},
      {".ksh", "text/plain"},
      {".mht", "message/rfc822"},
      {".mhtml", "message/rfc822"},
      {".mpa", "video/mpeg"},
      {".nws", "message/rfc822"},
      {".o", "application/octet-stream"},
      {".obj", "application/octet-stream"},
      {".otm", "application/vnd.oasis.opendocument.text-master"},
      {".pl", "text/plain"},
      {".ppa", "application/vnd.ms-powerpoint"},
      {".pwz", "application/vnd.ms-powerpoint"},
      {".py", "text/x-python"},
      {".pyc", "application/x-python-code"},
      {".pyo", "application/x-python-code"},
      {".rpm", "application/x-rpm"},
      {".si", "text/vnd.wap.si"},
      {".sic", "application/vnd.wap.sic"},
      {".sl", "text/vnd.wap.sl"},
      {".slc", "application/vnd.wap.slc"},
      {".swi", "application/vnd.arastra.swi"},
      {".tgz", "application/x-gzip"},
      {".wiz", "application/msword"},
      {".xlb", "application/vnd.ms-excel"},
      {".xpdl", "application/xml"},
      {".txt", "text/plain"},
      {".css", "text/css"},
      {".js", "application/javascript"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".csv", "text/csv"},
      {".rtf", "application/rtf"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ico", "image/x-icon"},
      {".psd", "image/vnd.adobe.photoshop"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/x-wav"},
      {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},
      {".avi", "video/x-msvideo"},
      {".wmv", "video/x-ms-wmv"},
      {".zip", "application/zip"},
      {".tar", "application/x-tar"},
      {".rar", "application/x-rar-compressed"},
      {".doc", "application/msword"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".exe", "application/x-msdownload"},
      {".dmg", "application/octet-stream"},
      {".iso", "application/octet-stream"},
      {".bin", "application/octet-stream"},
      {".c", "text/x-c"},
      {".sh", "application/x-sh"},
      {".eml", "message/rfc822"},
      {".epub", "application/epub+zip"},
      {".apk", "application/vnd.android.package-archive"},
      {".123", "application/vnd.lotus-1-2-3"},
      {".zmm", "application/vnd.handheld-entertainment+xml"},
  };
  for (const auto& [extension, type] : fixed) {
    auto it = mime_types.find(extension);
    ASSERT_NE(it, mime_types.end()) << extension;
    EXPECT_EQ(it->second, type) << extension;
  }
  EXPECT_EQ(mime_types.begin()->first, ".123");
  EXPECT_EQ(mime_types.rbegin()->first, ".zmm");
}

TEST(MimeTypes, KeysAndValuesAreWellFormed) {
  EXPECT_EQ(mime_types.size(), 817u);
  EXPECT_EQ(mime_types.size(), kMimeTypeCount);

  const char* expected_keys =
    ".123 .3dml .3g2 .3gp .a .aab .aac .aam .aas .abw .acc .ace .acu .acutc .adp .aep .afm .afp .ai .aif "
    ".aifc .aiff .air .ami .apk .application .apr .asc .asf .asm .aso .asx .atc .atom .atomcat .atomsvc "
    ".atx .au .avi .aw .azf .azs .azw .bat .bcpio .bdf .bdm .bh2 .bin .bmi .bmp .book .box .boz .bpk "
    ".btif .bz .bz2 .c .c4d .c4f .c4g .c4p .c4u .cab .car .cat .cc .cct .ccxml .cdbcmsg .cdf .cdkey .cdx "
    ".cdxml .cdy .cer .cgm .chat .chm .chrt .cif .cii .cil .cla .class .clkk .clkp .clkt .clkw .clkx "
    ".clp .cmc .cmdf .cml .cmp .cmx .cod .com .conf .cpio .cpp .cpt .crd .crl .crt .csh .csml .csp .css "
    ".cst .csv .cu .curl .cww .cxt .cxx .daf .dataless .davmount .dcr .dcurl .dd2 .ddd .deb .def .deploy "
    ".der .dfac .dic .diff .dir .dis .dist .distz .djv .djvu .dll .dmg .dms .dna .doc .docm .docx .dot "
    ".dotm .dotx .dp .dpg .dsc .dtb .dtd .dts .dtshd .dump .dvi .dwf .dwg .dxf .dxp .dxr .ecelp4800 "
    ".ecelp7470 .ecelp9600 .ecma .edm .edx .efif .ei6 .elc .eml .emma .eol .eot .eps .epub .es3 .esf "
    ".et3 .etx .exe .ext .ez .ez2 .ez3 .f .f4v .f77 .f90 .fbs .fdf .fe_launch .fg5 .fgd .fh .fh4 .fh5 "
    ".fh7 .fhc .fig .fli .flo .flv .flw .flx .fly .fm .fnc .for .fpx .frame .fsc .fst .ftc .fti .fvt "
    ".fzs .g3 .gac .gdl .geo .gex .ggb .ggt .ghf .gif .gim .gmx .gnumeric .gph .gqf .gqs .gram .gre .grv "
    ".grxml .gsf .gtar .gtm .gtw .gv .gz .h .h261 .h263 .h264 .hbci .hdf .hh .hlp .hpgl .hpid .hps .hqx "
    ".htke .htm .html .hvd .hvp .hvs .icc .ice .icm .ico .ics .ief .ifb .ifm .iges .igl .igs .igx .iif "
    ".imp .ims .in .ipk .irm .irp .iso .itp .ivp .ivu .jad .jam .jar .java .jisp .jlt .jnlp .joda .jpe "
    ".jpeg .jpg .jpgm .jpgv .jpm .js .json .kar .karbon .kfo .kia .kil .kml .kmz .kne .knp .kon .kpr "
    ".kpt .ksh .ksp .ktr .ktz .kwd .kwt .latex .lbd .lbe .les .lha .link66 .list .list3820 .listafp .log "
    ".lostxml .lrf .lrm .ltf .lvp .lwp .lzh .m13 .m14 .m1v .m2a .m2v .m3a .m3u .m4u .m4v .ma .mag .maker "
    ".man .mathml .mb .mbk .mbox .mc1 .mcd .mcurl .mdb .mdi .me .mesh .mfm .mgz .mht .mhtml .mid .midi "
    ".mif .mime .mj2 .mjp2 .mlp .mmd .mmf .mmr .mny .mobi .mov .movie .mp2 .mp2a .mp3 .mp4 .mp4a .mp4s "
    ".mp4v .mpa .mpc .mpe .mpeg .mpg .mpg4 .mpga .mpkg .mpm .mpn .mpp .mpt .mpy .mqy .mrc .ms .mscml "
    ".mseed .mseq .msf .msh .msi .msl .msty .mts .mus .musicxml .mvb .mwf .mxf .mxl .mxml .mxs .mxu "
    ".n-gage .nb .nc .ncx .ngdat .nlu .nml .nnd .nns .nnw .npx .nsf .nws .o .oa2 .oa3 .oas .obd .obj "
    ".oda .odb .odc .odf .odft .odg .odi .odp .ods .odt .oga .ogg .ogv .ogx .onepkg .onetmp .onetoc "
    ".onetoc2 .opf .oprc .org .osf .osfpvg .otc .otf .otg .oth .oti .otm .otp .ots .ott .oxt .p .p10 "
    ".p12 .p7b .p7c .p7m .p7r .p7s .pas .pbd .pbm .pcf .pcl .pclxl .pct .pcurl .pcx .pdb .pdf .pfa .pfb "
    ".pfm .pfr .pfx .pgm .pgn .pgp .pic .pkg .pki .pkipath .pl .plb .plc .plf .pls .pml .png .pnm "
    ".portpkg .pot .potm .potx .ppa .ppam .ppd .ppm .pps .ppsm .ppsx .ppt .pptm .pptx .pqa .prc .pre "
    ".prf .ps .psb .psd .psf .ptid .pub .pvb .pwn .pwz .py .pya .pyc .pyo .pyv .qam .qbo .qfx .qps .qt "
    ".qwd .qwt .qxb .qxd .qxl .qxt .ra .ram .rar .ras .rcprofile .rdf .rdz .rep .res .rgb .rif .rl .rlc "
    ".rld .rm .rmi .rmp .rms .rnc .roff .rpm .rpss .rpst .rq .rs .rsd .rss .rtf .rtx .s .saf .sbml .sc "
    ".scd .scm .scq .scs .scurl .sda .sdc .sdd .sdkd .sdkm .sdp .sdw .see .seed .sema .semd .semf .ser "
    ".setpay .setreg .sfd-hdstx .sfs .sgl .sgm .sgml .sh .shar .shf .si .sic .sig .silo .sis .sisx .sit "
    ".sitx .skd .skm .skp .skt .sl .slc .sldm .sldx .slt .smf .smi .smil .snd .snf .so .spc .spf .spl "
    ".spot .spp .spq .spx .src .srx .sse .ssf .ssml .stc .std .stf .sti .stk .stl .str .stw .sus .susp "
    ".sv4cpio .sv4crc .svd .svg .svgz .swa .swf .swi .sxc .sxd .sxg .sxi .sxm .sxw .t .tao .tar .tcap "
    ".tcl .teacher .tex .texi .texinfo .text .tfm .tgz .tif .tiff .tmo .torrent .tpl .tpt .tr .tra .trm "
    ".tsv .ttc .ttf .twd .twds .txd .txf .txt .u32 .udeb .ufd .ufdl .umj .unityweb .uoml .uri .uris "
    ".urls .ustar .utz .uu .vcd .vcf .vcg .vcs .vcx .vis .viv .vor .vox .vrml .vsd .vsf .vss .vst .vsw "
    ".vtu .vxml .w3d .wad .wav .wax .wbmp .wbs .wbxml .wcm .wdb .wiz .wks .wm .wma .wmd .wmf .wml .wmlc "
    ".wmls .wmlsc .wmv .wmx .wmz .wpd .wpl .wps .wqd .wri .wrl .wsdl .wspolicy .wtb .wvx .x32 .x3d .xap "
    ".xar .xbap .xbd .xbm .xdm .xdp .xdw .xenc .xer .xfdf .xfdl .xht .xhtml .xhvml .xif .xla .xlam .xlb "
    ".xlc .xlm .xls .xlsb .xlsm .xlsx .xlt .xltm .xltx .xlw .xml .xo .xop .xpdl .xpi .xpm .xpr .xps .xpw "
    ".xpx .xsl .xslt .xsm .xspf .xul .xvm .xvml .xwd .xyz .zaz .zip .zir .zirz .zmm ";
  std::istringstream in(expected_keys);
  std::vector<std::string> keys;
  for (std::string k; in >> k;) keys.push_back(k);
  ASSERT_EQ(keys.size(), mime_types.size());
  size_t i = 0;
  for (const auto& [extension, type] : mime_types) EXPECT_EQ(extension, keys[i++]);

  const std::vector<std::string> top_levels = {"application", "audio", "chemical", "image", "message",
                                                "model", "text", "video", "x-conference"};
  for (const auto& [extension, type] : mime_types) {
    ASSERT_GE(extension.size(), 2u);
    EXPECT_EQ(extension[0], '.');
    EXPECT_EQ(extension.find('.', 1), std::string::npos) << extension;
    size_t slash = type.find('/');
    ASSERT_NE(slash, std::string::npos) << extension;
    EXPECT_NE(std::find(top_levels.begin(), top_levels.end(), type.substr(0, slash)), top_levels.end()) << type;
    EXPECT_LT(slash + 1, type.size()) << extension;
    for (char c : extension + type) EXPECT_FALSE(c >= 'A' && c <= 'Z') << extension << " " << type;
  }
}

}  // namespace
