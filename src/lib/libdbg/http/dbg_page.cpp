// The debug page itself (HTML, style and script in one text, with "$" placeholders the server
// fills in) and the icon served beside it.

#include "libdbg/http/dbg_page.h"

// The script writes every server text through textContent, so replies, log lines and settings are
// never read as HTML. "clear" empties the console without a request. The log poll asks again at
// once while records keep coming, after 1 s when none came and after 3 s on failure, and keeps at
// most 1000 lines. Showing Settings reloads "config" each time. Enum choices come from the range
// split on "/". A refused "update" alerts its message and reloads the table.
const char *const dbg_http_page = R"PAGE(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>$title</title>
<style>
body{font-family:sans-serif;margin:0;background:#f4f4f4}
nav{background:#223;padding:6px}nav button{margin-right:4px}
section{display:none;padding:8px}section.on{display:block}
#out,#logs{background:#111;color:#ddd;font-family:monospace;white-space:pre-wrap;height:70vh;overflow:auto;padding:6px}
.error{color:#f66}.warning{color:#fc6}.info{color:#9cf}.debug{color:#aaa}
table{border-collapse:collapse}td,th{border:1px solid #bbb;padding:3px 6px}.ok{color:green}
</style></head><body>
<nav><button data-v="console">Console</button><button data-v="log">Log</button><button data-v="settings">Settings</button></nav>
<section id="console" class="on"><div id="out"></div>
<div><span id="psa"></span> <input id="cmd" size="80" autocomplete="off"></div></section>
<section id="log"><div id="logs"></div></section>
<section id="settings"><table id="conf"><thead><tr><th>desc</th><th>name</th><th>value</th><th></th></tr></thead><tbody></tbody></table></section>
<script>
"use strict";
const token = "$token_value", psa = "$sh_psa";
const $ = id => document.getElementById(id);
$("psa").textContent = psa;
function show(v){for(const s of document.querySelectorAll("section"))s.classList.toggle("on",s.id===v);if(v==="settings")loadConf();}
for(const b of document.querySelectorAll("nav button"))b.onclick=()=>show(b.dataset.v);
function add(box,text,cls){const d=document.createElement("div");d.textContent=text;if(cls)d.className=cls;box.appendChild(d);box.scrollTop=box.scrollHeight;return d;}
$("cmd").addEventListener("keydown",async e=>{
  if(e.key!=="Enter")return;
  const line=$("cmd").value;$("cmd").value="";
  if(line.trim()==="clear"){$("out").textContent="";return;}
  add($("out"),psa+" "+line);
  try{const r=await fetch("cmd?token="+encodeURIComponent(token)+"&command="+encodeURIComponent(line));
    const a=await r.json();for(const x of a)add($("out"),x.resp);}
  catch(err){add($("out"),String(err),"error");}
});
async function pollLog(){
  try{const r=await fetch("log?token="+encodeURIComponent(token));const a=await r.json();
    for(const x of a)add($("logs"),x.log,x.level);
    const box=$("logs");while(box.childNodes.length>1000)box.removeChild(box.firstChild);
    setTimeout(pollLog,a.length?0:1000);}
  catch(err){setTimeout(pollLog,3000);}
}
pollLog();
async function loadConf(){
  const r=await fetch("config?token="+encodeURIComponent(token));const list=await r.json();
  const tb=$("conf").tBodies[0];tb.textContent="";
  for(const v of list){
    const tr=tb.insertRow();tr.insertCell().textContent=v.desc||"";tr.insertCell().textContent=v.name;
    let inp;
    if(v.type==="enum"){inp=document.createElement("select");
      for(const c of String(v.range||"").split("/")){const o=document.createElement("option");o.value=o.textContent=c;o.selected=c===v.value;inp.appendChild(o);}}
    else inp=document.createElement("input");
    inp.name=v.name;inp.value=v.value;tr.insertCell().appendChild(inp);const mark=tr.insertCell();
    inp.onchange=async()=>{
      const u="update?token="+encodeURIComponent(token)+"&name="+encodeURIComponent(v.name)+"&value="+encodeURIComponent(inp.value);
      let a;
      try{a=await (await fetch(u)).json();}catch(err){a={success:false,msg:String(err)};}
      if(a.success){mark.textContent="\u2714";mark.className="ok";setTimeout(()=>mark.textContent="",3000);}
      else{alert(a.msg);loadConf();}
    };
  }
}
</script></body></html>
)PAGE";

// The icon is built once, on the first call, as a function-local static; every call returns a
// reference to that same vector.
const std::vector<uint8_t> &dbg_http_icon() noexcept {
    static const std::vector<uint8_t> icon = [] {
        // pixels = 16*16*4 = 1024 bytes of 32-bit colour. mask = 16*4 = 64 bytes, because each
        // AND-mask row of 16 bits is padded to 32 bits (4 bytes).
        constexpr uint32_t side = 16, pixels = side * side * 4, mask = side * 4;
        // 40 + 1024 + 64 = 1128, the image size stored in the directory entry.
        constexpr uint32_t bmp = 40 + pixels + mask;
        std::vector<uint8_t> v;
        // ICO fields are little-endian, so the low byte is pushed first.
        auto put16 = [&](uint32_t x) {
            v.push_back((uint8_t)x);
            v.push_back((uint8_t)(x >> 8));
        };
        auto put32 = [&](uint32_t x) {
            put16(x & 0xFFFF);
            put16(x >> 16);
        };
        // Reserved 0, type 1 (icon), image count 1.
        put16(0), put16(1), put16(1); // icon directory, one image
        // Width 16, height 16, colour count 0 (no palette) and a reserved 0.
        v.push_back(side), v.push_back(side), v.push_back(0), v.push_back(0);
        // The image starts at byte 22: the 6-byte header plus the single 16-byte directory entry.
        put16(1), put16(32), put32(bmp), put32(6 + 16);               // planes, bits, size, offset
        // The height is given as 32, twice the side, because an ICO bitmap counts the colour image
        // and the AND mask together.
        put32(40), put32(side), put32(side * 2), put16(1), put16(32); // BITMAPINFOHEADER
        // The six remaining BITMAPINFOHEADER fields stay zero: compression, image size, the two
        // resolutions and both colour counts.
        for (int i = 0; i < 6; i++)
            put32(0);
        for (uint32_t y = 0; y < side; y++)
            for (uint32_t x = 0; x < side; x++) {
                // The 2-pixel frame is symmetric, so the bottom-up row order of the bitmap does
                // not change the picture.
                bool edge = x < 2 || y < 2 || x >= side - 2 || y >= side - 2;
                // Each pixel is stored as blue, green, red, then an alpha of 0xFF, so it is fully
                // opaque.
                uint8_t b = edge ? 0x40 : 0xC0, g = edge ? 0x20 : 0x80, r = edge ? 0x20 : 0x30;
                v.push_back(b), v.push_back(g), v.push_back(r), v.push_back(0xFF);
            }
        // An all-zero AND mask leaves every pixel visible.
        v.insert(v.end(), mask, 0);
        return v;
    }();
    return icon;
}
