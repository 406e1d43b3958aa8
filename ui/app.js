var TABS=["dash","scan","rt","steal","net","q","hist","set"];
var ICONS={
dash:"M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z",
scan:"M4 9V5.5C4 4.7 4.7 4 5.5 4H9M15 4h3.5c.8 0 1.5.7 1.5 1.5V9M20 15v3.5c0 .8-.7 1.5-1.5 1.5H15M9 20H5.5C4.7 20 4 19.3 4 18.5V15M3 12h18",
rt:"M12 3l8 3v6c0 4.6-3.3 8.1-8 9-4.7-.9-8-4.4-8-9V6zM8.5 12.2l2.4 2.4 4.6-4.8",
steal:"M6 11h12v10H6zM8.5 11V7.5a3.5 3.5 0 0 1 7 0V11M12 15v2.5",
net:"M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18zM3.5 9h17M3.5 15h17M12 3c2.4 2.5 3.6 5.5 3.6 9s-1.2 6.5-3.6 9c-2.4-2.5-3.6-5.5-3.6-9S9.6 5.5 12 3z",
q:"M3.5 7.5L12 3.5l8.5 4v9L12 20.5l-8.5-4zM3.5 7.5L12 11.5l8.5-4M12 11.5v9",
hist:"M3.5 12a8.5 8.5 0 1 0 2.6-6.1M3.5 4v4.5H8M12 7.5V12l3 2",
set:"M19.2 12.9L21.3 14.2L20.2 17L17.8 16.5L16.5 17.8L17 20.2L14.2 21.3L12.9 19.2L11.1 19.2L9.8 21.3L7 20.2L7.5 17.8L6.2 16.5L3.8 17L2.7 14.2L4.8 12.9L4.8 11.1L2.7 9.8L3.8 7L6.2 7.5L7.5 6.2L7 3.8L9.8 2.7L11.1 4.8L12.9 4.8L14.2 2.7L17 3.8L16.5 6.2L17.8 7.5L20.2 7L21.3 9.8L19.2 11.1ZM12 9a3 3 0 1 0 0 6 3 3 0 1 0 0-6z"
};
var POWER="M12 3v8M7 5.8a8 8 0 1 0 10 0";
// A stored key is shown as this text only; sent back, it keeps the key.
var VT_SHOWN="********";
var VT_FILE="https://www.virustotal.com/gui/file/",VT_JOIN="https://www.virustotal.com/gui/join-us";
// The maker's web hub, for the WARP and Proton VPN links.
var HUB="https://hub.kestrane.invalid";

var qs=new URLSearchParams(location.search);
var T=qs.get("t")||"";
var he=true;
try{he=localStorage.getItem("ksl")!=="en";}catch(e){}
var cur="dash";
// The exclusions card's fields while they are edited, and its last check.
var EXD=null,EXC=null,EXP="";
var ST=null,NET=null,WS=null,AR=null,DF=null,STL=null,EXT=null,QL=null,HL=null,WBUSY=false,NETREF=false;
var ended=false,timers=[],lastSide="",lastMain="",toastTimer=0;

function $(id){return document.getElementById(id);}
// Whether the program runs on Linux: the page then uses the Linux words.
function onLinux(){return !!(ST&&ST.system==="linux");}
function t(k){
 var l=he?"he":"en";
 if(onLinux()&&Object.prototype.hasOwnProperty.call(LX[l],k))return LX[l][k];
 var v=S[l][k];return v===undefined?k:v;
}
// The value of a tile for what this system does not have.
function absent(){return '<span class="m">'+esc(onLinux()?LX[he?"he":"en"].na:t("unk"))+"</span>";}
function esc(v){
 if(v===null||v===undefined)return "";
 return String(v).replace(/[&<>"']/g,function(c){return {"&":"&amp;","<":"&lt;",">":"&gt;","\"":"&quot;","'":"&#39;"}[c];});
}
function tx(k){return esc(t(k));}
function fill(s,n,m){return s.split("{n}").join(String(n)).split("{m}").join(String(m));}
function loc(){return he?"he-IL":"en-GB";}
function when(s){
 if(!s)return "";
 var d=new Date(s);
 if(isNaN(d.getTime()))return String(s);
 return d.toLocaleString(loc(),{dateStyle:"short",timeStyle:"short"});
}
function errText(e){return (e&&e.message)||"error";}

function api(path,body){
 var o={method:body===undefined?"GET":"POST",cache:"no-store",headers:{"X-Token":T,"Content-Type":"application/json"}};
 if(body!==undefined)o.body=JSON.stringify(body);
 return fetch("/api/"+path,o).then(function(r){
  return r.text().then(function(x){
   try{return JSON.parse(x);}catch(e){throw new Error((r.status+" "+x).trim());}
  });
 });
}
function toast(msg){
 var el=$("toast");
 if(!el)return;
 el.textContent=msg;
 el.classList.add("show");
 clearTimeout(toastTimer);
 toastTimer=setTimeout(function(){el.classList.remove("show");},3500);
}
function elev(path,body,after){
 toast(t("uac"));
 api(path,body).then(function(r){
  if(r&&r.ok)toast(t("ok_done"));
  else if(!r||!r.error||r.error==="uac")toast(t("uac_fail"));
  else toast(errMsg(r.error));
  if(after)after(r||{});
 },function(e){toast(errText(e));if(after)after({ok:false,error:errText(e)});});
}
// An action's error as the page says it: the system's missing feature in
// the page's language, every other text as the server gave it.
function errMsg(e){return e==="not available on this system"?t("na_sys"):e;}
// A network action's button; where the network record says the action does
// not exist on this system, disabled with the reason beside it.
function netAvail(act){return !NET||!NET.actions||NET.actions.indexOf(act)>=0;}
function netBtn(act,label,cls,port){
 var a=netAvail(act);
 return '<button type="button" class="btn sm'+(cls?" "+cls:"")+'" data-a="netact" data-act="'+esc(act)+'"'+(port?' data-port="'+esc(port)+'"':"")+(a?"":' disabled title="'+tx("na_sys")+'"')+">"+esc(label)+"</button>"+(a?"":'<span class="m small na">'+tx("na_sys")+"</span>");
}
function chip(cls,text){return '<span class="chip '+esc(cls)+'">'+esc(text)+"</span>";}
function sevName(s){var n=SEV[s];return n?n[he?0:1]:(s||"");}
function sw(key,skey,on){
 return '<label class="sw"><input type="checkbox" data-set="'+esc(skey)+'"'+(on?" checked":"")+'><span class="tg"></span><span class="lb"><b>'+tx(key)+"</b><small>"+tx(key+"_d")+"</small></span></label>";
}
function sel(key,skey,value,options){
 var h='<div class="selr"><span class="lb"><b>'+tx(key)+"</b><small>"+tx(key+"_d")+'</small></span><select class="inp" data-set="'+esc(skey)+'">';
 options.forEach(function(o){h+='<option value="'+esc(o[0])+'"'+(o[0]===value?" selected":"")+">"+tx(o[1])+"</option>";});
 return h+"</select></div>";
}
function conf(){return (ST&&ST.settings)||null;}
// Saves in flight; while any is, the page's own copy of the record is the
// newest, so a second change made before the next poll does not send back
// the value the first one replaced, and a status answer that left before a
// save cannot undo it on screen.
var saving=0,saveGen=0,saves=Promise.resolve();
// `ok` runs once the server took the change. Saves leave one at a time, in
// the order made, each with every change made before it: two in flight at
// once could be taken in either order, and the older record would win.
function saveSet(key,value,ok){
 var c=conf();
 if(!c){poll();return;}
 var next=JSON.parse(JSON.stringify(c));
 next[key]=value;
 ST.settings=next;
 saving++;saveGen++;
 var settle=function(){saving--;poll();};
 saves=saves.then(function(){
  return api("settings",next).then(function(r){
   if(r&&r.ok){if(ok)ok();}else toast((r&&r.error)||"error");
   settle();
  },function(e){toast(errText(e));settle();});
 });
}
function done(btn){
 var id=btn&&btn.getAttribute("data-ev");
 if(!id)return;
 api("event/done",{ID:Number(id)}).then(poll,poll);
}
function go(tab){
 if(TABS.indexOf(tab)<0)tab="dash";
 cur=tab;
 try{localStorage.setItem("kstab",tab);}catch(e){}
 draw();
 loadTab();
 $("main").scrollTop=0;
}
function setDir(){
 var h=document.documentElement;
 h.lang=he?"he":"en";
 h.dir=he?"rtl":"ltr";
}

// --- views -------------------------------------------------------------
function icon(d){return '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="'+d+'"/></svg>';}
function dashAlert(){
 return !!(ST&&ST.events&&ST.events.some(function(e){return !e.done&&(e.sev==="critical"||e.sev==="high");}));
}
function netAlert(){return !!(ST&&ST.net&&ST.net.flood);}
function nav(){
 var h='<div class="brand"><img src="{{ICON}}" alt=""><div class="bt"><div class="nm">Kestrane <b>Scanner</b></div><div class="ver">'+(ST&&ST.version?"v"+esc(ST.version):"")+'</div></div></div><div class="tabs">';
 TABS.forEach(function(id){
  var dot=(id==="dash"&&dashAlert())||(id==="net"&&netAlert());
  h+='<button type="button" class="tab'+(id===cur?" cur":"")+'" data-a="go" data-tab="'+id+'" title="'+tx("nav_"+id)+'">'+icon(ICONS[id])+'<span class="lbl">'+tx("nav_"+id)+"</span>"+(dot?'<span class="rd" data-dot="'+id+'"></span>':"")+"</button>";
 });
 h+='</div><div class="foot"><button type="button" class="lgb" data-a="lang" title="'+tx("lg")+'"><span class="lg">'+tx("lg")+'</span><span class="sh">'+(he?"EN":"עב")+'</span></button><button type="button" class="qb" data-a="quit" title="'+tx("quit")+'">'+icon(POWER)+'<span class="ql">'+tx("quit")+"</span></button></div>";
 return h;
}
function head(k,sub){return "<h1>"+tx(k)+"</h1>"+(sub?'<p class="sub">'+tx(sub)+"</p>":"");}
function loading(){return '<div class="load">…</div>';}
function ltr(v){return '<bdi dir="ltr">'+esc(v)+"</bdi>";}
function pathLine(p){return p?'<div class="path"><bdi>'+esc(p)+"</bdi></div>":"";}
function onOff(v){return v?'<span class="good">'+tx("on")+"</span>":'<span class="bad">'+tx("off")+"</span>";}
function floodBanner(){
 return '<div class="banner bad"><b>'+tx("flood_now")+"</b><div>"+tx("flood_tips")+'</div><button type="button" class="btn sm red" data-a="go" data-tab="net">'+tx("nav_net")+"</button></div>";
}
function quarantinedText(e){
 return String(e.he||"").indexOf("בידוד")>=0||String(e.en||"").toLowerCase().indexOf("quarantined")>=0;
}
function evActions(e){
 var id=' data-ev="'+esc(e.id)+'"',ref=String(e.ref||""),h="";
 if(e.kind==="process"&&e.pid)h+='<button type="button" class="btn sm red" data-a="kill"'+id+">"+tx("a_kill")+"</button>";
 else if(e.kind==="file"&&e.path&&!quarantinedText(e))h+='<button type="button" class="btn sm" data-a="q" data-path="'+esc(e.path)+'"'+id+">"+tx("a_q")+"</button>";
 else if(e.kind==="autorun"&&ref)h+='<button type="button" class="btn sm red" data-a="ardis" data-key="'+esc(ref)+'"'+id+">"+tx("a_dis")+'</button><button type="button" class="btn sm" data-a="arok" data-key="'+esc(ref)+'"'+id+">"+tx("a_ok")+"</button>";
 else if(e.kind==="stealer"&&ref.indexOf("discord|")===0)h+='<button type="button" class="btn sm red" data-a="rep" data-path="'+esc(e.path)+'"'+id+">"+tx("a_rep")+"</button>";
 else if(e.kind==="stealer"&&ref.indexOf("ext|")===0){
  var bi=ref.slice(4),k=bi.indexOf("/");
  h+='<button type="button" class="btn sm" data-a="extok" data-browser="'+esc(k<0?bi:bi.slice(0,k))+'" data-id="'+esc(k<0?"":bi.slice(k+1))+'"'+id+">"+tx("a_ok")+"</button>";
 }
 else if(e.kind==="flood")h+='<button type="button" class="btn sm" data-a="go" data-tab="net">'+tx("nav_net")+"</button>";
 return h;
}
function evRow(e){
 var text=esc(he?e.he:e.en);
 if(e.kind==="checked")return '<div class="ev">'+chip("okc",t("ok_chip"))+'<div class="tx">'+text+pathLine(e.path)+'<div class="m small">'+ltr(when(e.time))+"</div></div></div>";
 var acts=e.done?'<span class="tag">'+tx("a_done")+"</span>":evActions(e);
 return '<div class="ev">'+chip(e.sev,sevName(e.sev))+'<div class="tx">'+text+pathLine(e.path)+'<div class="m small">'+ltr(when(e.time))+'</div></div><div class="acts">'+acts+"</div></div>";
}
function vDash(){
 var h=head("nav_dash","dash_sub");
 if(!ST)return h+'<div class="card">'+loading()+"</div>";
 var n=ST.net||{},c=ST.settings||{};
 if(n.flood)h+=floodBanner();
 var sc=Math.max(0,Math.min(100,Number(ST.score)||0));
 var cls=sc>=80?"good":sc>=55?"warn":"bad",col=sc>=80?"var(--good)":sc>=55?"var(--warn)":"var(--bad)";
 var C=2*Math.PI*64;
 h+='<div class="card hero"><div class="ring" data-score="'+sc+'"><svg viewBox="0 0 150 150"><circle cx="75" cy="75" r="64" fill="none" stroke="#ffffff12" stroke-width="12"/><circle cx="75" cy="75" r="64" fill="none" stroke="'+col+'" stroke-width="12" stroke-linecap="round" stroke-dasharray="'+(C*sc/100).toFixed(1)+" "+C.toFixed(1)+'"/></svg><div class="in"><div class="n '+cls+'">'+sc+'</div><div class="l">'+tx("score")+"</div></div></div>";
 h+='<div class="todo"><div class="lvl '+cls+'">'+tx(sc>=80?"lvl_hi":sc>=55?"lvl_mid":"lvl_lo")+"</div><h2>"+tx("todo")+"</h2>";
 var todo=ST.todo||[];
 if(!todo.length)h+='<div class="good">'+tx("todo_none")+"</div>";
 todo.forEach(function(code){
  h+='<div class="row" data-todo="'+esc(code)+'"><span class="tx">'+tx("td_"+code)+'</span><button type="button" class="btn sm" data-a="fix" data-code="'+esc(code)+'">'+tx("fix")+"</button></div>";
 });
 h+="</div></div>";
 function tile(k,v){return '<div class="tile"><div class="tt">'+tx(k)+'</div><div class="tv">'+v+"</div></div>";}
 var mu=function(){return '<span class="m">'+tx("unk")+"</span>";};
 h+='<div class="tiles">'+tile("t_rt",onOff(c.protect))+tile("t_steal",onOff(c.stealer))+tile("t_net",onOff(c.net_guard))+
  tile("t_fw",ST.windows&&n.firewall_known?onOff(n.firewall_ok):mu())+tile("t_def",n.def_known?onOff(n.def_realtime):absent())+
  tile("t_ip",n.vpn?'<span class="good">'+tx("hidden")+"</span>":'<span class="bad">'+tx("exposed")+"</span>")+"</div>";
 h+='<div class="card"><div class="hd"><h2>'+tx("events")+'</h2><button type="button" class="btn pri sm" data-a="quick"'+(ST.running?" disabled":"")+">"+tx("quick")+'</button></div><div class="evs">';
 var evs=(ST.events||[]).slice(0,25);
 if(!evs.length)h+='<div class="m">'+tx("ev_none")+"</div>";
 evs.forEach(function(e){h+=evRow(e);});
 return h+"</div></div>";
}
function phaseText(){
 var p=ST.phase;
 if(p==="collect")return t("collect");
 if(p==="cloud")return t("cloud");
 if(p==="defender")return t("defender_phase");
 return t("scanning")+" "+(Number(ST.scanned)||0);
}
// The run's bar: its share done once the total is known (the moving bar
// before), the time left when there is an estimate, and the Stop button.
function scanProgress(){
 var tot=Number(ST.total)||0,n=Math.min(Number(ST.scanned)||0,tot),h='<div class="phase" id="phase">'+esc(phaseText())+"</div>";
 if(ST.phase==="scan"&&tot>0){
  var pc=Math.floor(100*n/tot);
  h+='<div class="bar prog" id="prog" role="progressbar" aria-valuemin="0" aria-valuemax="'+tot+'" aria-valuenow="'+n+'"><b style="width:'+pc+'%"></b></div>';
  h+='<div class="m small" id="count">'+esc(fill(t("scan_of"),n,tot))+(ST.eta!==null&&ST.eta!==undefined?' · <span id="eta">'+esc(fill(t("scan_eta"),Number(ST.eta)||0,""))+"</span>":"")+"</div>";
 }else{
  h+='<div class="bar"><i></i></div>';
  if(ST.phase==="collect"&&Number(ST.found)>0)h+='<div class="m small" id="count">'+esc(fill(t("scan_found"),Number(ST.found),""))+"</div>";
 }
 return h+'<div class="btns" style="margin-top:10px"><button type="button" class="btn sm red" data-a="scanstop">'+tx("scan_stop")+"</button></div>";
}
function resCard(r){
 var v=r.verdict==="dangerous"?"dangerous":"suspicious";
 var h='<div class="card res '+v+'" data-res="'+esc(r.path)+'"><div class="top">'+chip(v,t(v))+'<span class="tag">'+esc(r.score)+"</span></div>"+pathLine(r.path)+"<ul>";
 (r.findings||[]).forEach(function(f){
  h+="<li"+(f.sev==="info"?' class="info"':"")+">"+esc(he?f.he:f.en);
  if(f.line)h+='<div class="ln">'+tx("line")+" "+esc(f.line)+': <code dir="ltr">'+esc(f.text)+"</code></div>";
  h+="</li>";
 });
 h+='</ul><div class="hash"><bdi dir="ltr">SHA-256 '+esc(r.sha256)+'</bdi></div><div class="btns" style="margin-top:10px"><button type="button" class="btn sm" data-a="vt" data-hash="'+esc(r.sha256)+'">'+tx("vt")+"</button>";
 h+=r.isolated?'<span class="tag gold">'+tx("isolated")+"</span>":'<button type="button" class="btn sm red" data-a="q" data-path="'+esc(r.path)+'">'+tx("a_q")+"</button>";
 return h+"</div></div>";
}
function vScan(){
 var h=head("nav_scan","scan_sub"),run=!!(ST&&ST.running),dis=run?" disabled":"";
 h+='<div class="card"><div class="ctl"><button type="button" class="btn pri" data-a="quick"'+dis+">"+tx("quick")+'</button><button type="button" class="btn" data-a="full"'+dis+">"+tx("full")+'</button><div class="fgrp"><input id="path" class="inp" dir="ltr" type="text" spellcheck="false" autocomplete="off" placeholder="'+(onLinux()?"/home/.../Folder":"C:\\Users\\...\\Folder")+'"><button type="button" class="btn" data-a="folder"'+dis+">"+tx("folder")+"</button></div></div>";
 if(run)h+=scanProgress();
 h+="</div>";
 if(ST&&!run&&ST.phase==="done"){
  var res=ST.results||[];
  h+='<div class="card" id="fin"><h2>'+tx("done")+"</h2><div>"+esc(fill(t("scanned"),Number(ST.scanned)||0,res.length))+'</div><div class="m small">'+tx(ST.cloud==="ok"?"cl_ok":ST.cloud==="off"?"cl_off":"cl_fail")+"</div>"+(ST.stopped?'<div class="warn" id="stopped" style="margin-top:6px">'+tx("scan_stopped")+"</div>":"")+(res.length?"":'<div class="good" style="margin-top:6px">'+tx("clean")+"</div>")+"</div>";
  res.forEach(function(r){h+=resCard(r);});
 }
 h+='<div class="card" id="ext"><h2>'+tx("ext_title")+'</h2><p class="m small" style="margin:0 0 8px">'+tx("ext_sub")+"</p>";
 if(EXT===null)h+=loading();
 else if(!EXT.length)h+='<div class="good">'+tx("ext_none")+"</div>";
 else EXT.forEach(function(x){
  var c=x.level==="danger"?chip("dangerous",t("ext_danger")):x.level==="warn"?chip("suspicious",t("ext_warn")):"";
  h+='<div class="row"><span class="tx">'+(c?c+" ":"")+"<b>"+esc(x.name)+'</b><div class="m small">'+esc(x.browser)+" · "+esc(he?x.risk_he:x.risk_en)+"</div></span></div>";
 });
 return h+"</div>";
}
function vRt(){
 var c=conf()||{};
 var h=head("nav_rt","rt_sub")+'<div class="banner okb">'+tx("layers")+"</div>";
 if(!ST)return h+'<div class="card">'+loading()+"</div>";
 h+='<div class="card">'+sw("s_protect","protect",c.protect)+sw("s_autoq","auto_q",c.auto_q)+sw("s_def","defender",c.defender)+"</div>";
 // The process watcher's alerts, each with its stop action, where the
 // watcher is switched.
 var pe=(ST.events||[]).filter(function(e){return e.kind==="process";}).slice(0,25);
 if(pe.length)h+='<div class="card" id="rtprocs"><h2>'+tx("hsrc_process")+'</h2><div class="evs">'+pe.map(evRow).join("")+"</div></div>";
 return h+defCard()+arCard();
}
// Defender's state, its three jobs and its recent detections.
function defCard(){
 var h='<div class="card" id="def"><h2>'+tx("def_title")+"</h2>";
 if(DF===null)return h+loading()+"</div>";
 if(!DF.available)return h+'<div class="m">'+tx("def_na")+"</div></div>";
 if(DF.known)h+="<div>"+tx("def_rt")+": "+onOff(DF.realtime)+'</div><div class="m small">'+esc(fill(t("def_sig"),Number(DF.sig_age)||0))+"</div>";
 var dis=DF.job?" disabled":"";
 h+='<div class="btns" style="margin-top:10px">';
 if(DF.known&&!DF.realtime)h+='<button type="button" class="btn sm pri" data-a="fix" data-code="defender">'+tx("fix")+"</button>";
 [["quick","def_quick"],["full","def_full"],["update","def_upd"]].forEach(function(k){
  h+='<button type="button" class="btn sm" data-a="defrun" data-kind="'+k[0]+'"'+dis+">"+tx(k[1])+"</button>";
 });
 h+="</div>";
 if(DF.job)h+='<div class="phase">'+tx("def_running")+'</div><div class="bar"><i></i></div>';
 else if(DF.last)h+='<div class="m small" id="deflast">'+tx(DF.last==="ok"?"def_last_ok":"def_last_fail")+"</div>";
 h+='<h2 style="margin-top:12px">'+tx("def_threats")+"</h2>";
 var th=DF.threats||[];
 if(!th.length)h+='<div class="good">'+tx("def_none")+"</div>";
 th.forEach(function(x){
  h+='<div class="row"><span class="tx">'+(x.ok?chip("okc",t("def_handled")):chip("critical",t("def_open")))+" <b>"+esc(x.name||"?")+'</b><div class="m small">'+ltr(x.res)+" · "+ltr(x.time)+"</div></span></div>";
 });
 return h+"</div>";
}
// The autostart entries, new ones first, each with approve and disable.
function arCard(){
 var h='<div class="card" id="ar"><div class="hd"><h2>'+tx("ar_title")+'</h2><button type="button" class="btn sm" data-a="arref">'+tx("refresh")+'</button></div><p class="m small" style="margin:0 0 8px">'+tx("ar_sub")+"</p>";
 if(AR===null)return h+loading()+"</div>";
 if(!AR.length)return h+'<div class="m">'+tx("ar_none")+"</div></div>";
 var list=AR.filter(function(a){return a.new;}).concat(AR.filter(function(a){return !a.new;}));
 list.forEach(function(a){
  var risk=a.risk==="dangerous"?" "+chip("critical",t("dangerous")):a.risk==="suspicious"?" "+chip("med",t("suspicious")):"";
  h+='<div class="row" data-ar="'+esc(a.key)+'"><span class="tx"><span class="tag">'+tx("k_"+a.kind)+"</span>"+(a.new?" "+chip("high",t("nw")):"");
  h+=" <b>"+esc(a.name)+"</b>"+risk+'<div class="m small">'+ltr(a.cmd)+"</div></span>";
  h+='<span class="acts">'+(a.new?'<button type="button" class="btn sm" data-a="arok" data-key="'+esc(a.key)+'">'+tx("a_ok")+"</button>":"")+
   '<button type="button" class="btn sm red" data-a="ardis" data-key="'+esc(a.key)+'">'+tx("a_dis")+"</button></span></div>";
 });
 return h+"</div>";
}
function vSteal(){
 var c=conf()||{};
 var h=head("nav_steal","steal_sub");
 if(!ST)return h+'<div class="card">'+loading()+"</div>";
 h+='<div class="card">'+sw("s_steal","stealer",c.stealer)+"</div>";
 // Discord: each client's core loader and what it was found to be.
 h+='<div class="card" id="dc"><h2>'+tx("dc_title")+"</h2>";
 var dc=STL?(STL.discord||[]):null,inj=false;
 if(dc===null)h+=loading();
 else if(!dc.length)h+='<div class="m">'+tx("dc_none")+"</div>";
 else dc.forEach(function(d){
  var st=d.status==="clean"?'<span class="good">'+tx("dc_clean")+"</span>":d.status==="mod"?'<span class="warn">'+tx("dc_mod")+" ("+esc(d.detail)+")</span>":'<b class="bad">'+tx("dc_inj")+"</b>";
  var bad=d.status!=="clean"&&d.status!=="mod";
  if(bad)inj=true;
  h+='<div class="row" data-dc="'+esc(d.status)+'"><span class="tx"><b>'+esc(d.client)+"</b> — "+st+pathLine(d.path)+"</span>"+(bad?'<button type="button" class="btn sm red" data-a="rep" data-path="'+esc(d.path)+'">'+tx("a_rep")+"</button>":"")+"</div>";
 });
 if(inj)h+='<div class="banner bad" style="margin-top:10px">'+tx("dc_after")+"</div>";
 h+="</div>";
 // Extensions against the baseline, new ones first.
 h+='<div class="card" id="sext"><h2>'+tx("ext_title")+'</h2><p class="m small" style="margin:0 0 8px">'+tx("ext_sub")+"</p>";
 var xs=STL?(STL.extensions||[]):null;
 if(xs===null)h+=loading();
 else if(!xs.length)h+='<div class="good">'+tx("ext_none")+"</div>";
 else xs.filter(function(x){return x.new;}).concat(xs.filter(function(x){return !x.new;})).forEach(function(x){
  h+='<div class="row"'+(x.new?' data-new="1"':"")+'><span class="tx"><span class="tag">'+esc(x.browser)+"</span> "+(x.new?chip("high",t("nw"))+" ":"")+"<b>"+esc(x.name||x.id)+'</b><div class="m small">'+ltr(x.id)+"</div></span>"+(x.new?'<button type="button" class="btn sm" data-a="extok" data-browser="'+esc(x.browser)+'" data-id="'+esc(x.id)+'">'+tx("a_ok")+"</button>":"")+"</div>";
 });
 return h+"</div>";
}
// Connect or disconnect, then the client's state and the network record
// once the tunnel has had time to come up or go.
function warpAct(path){
 var after=function(){setTimeout(function(){
  api("warp").then(function(j){if(j&&typeof j==="object")WS=j;WBUSY=false;return api("net?refresh=1");}).then(function(j){if(j&&typeof j==="object")NET=j;draw();},function(){WBUSY=false;draw();});
 },3500);};
 api(path,{}).then(function(r){if(r&&!r.ok)toast(errMsg(r.error||"error"));after();},function(e){toast(errText(e));after();});
}
function warpBox(){
 var w=WS,h='<div class="warp" id="warp">';
 if(!w)h+=loading();
 else if(w.installed){
  if(w.status==="connected")h+="<div><b>WARP</b> — "+'<span class="good">'+tx("w_on")+'</span></div><div class="btns"><button type="button" class="btn sm" data-a="warpdisc">'+tx("w_disc")+"</button></div>";
  else h+="<div><b>WARP</b> — "+'<span class="warn">'+tx("w_off")+'</span></div><div class="btns"><button type="button" class="btn sm pri" data-a="warpconn"'+(WBUSY?" disabled":"")+">"+tx(WBUSY?"w_wait":"w_conn")+"</button></div>";
 }
 else if(w.installing)h+='<div class="warn">'+tx("w_installing")+"</div>";
 else if(w.install_error)h+='<div class="bad">'+tx("w_inst_fail")+'</div><div class="btns"><a class="btn sm pri" href="#" data-a="hub" data-path="/go/warp">'+tx("warp")+"</a></div>";
 else if(w.can_install===false)h+='<div class="btns"><button type="button" class="btn sm pri" disabled title="'+tx("na_sys")+'">'+tx("w_install")+'</button><span class="m small na">'+tx("na_sys")+"</span></div>";
 else h+='<div class="btns"><button type="button" class="btn sm pri" data-a="warpinst">'+tx("w_install")+"</button></div>";
 h+='<div><a class="m small" href="#" data-a="hub" data-path="/go/protonvpn">'+tx("proton")+"</a></div>";
 return h+'<div class="banner"><span class="gdot"></span>'+tx("vpn_soon")+"</div></div>";
}
function vNet(){
 var h=head("nav_net","net_sub");
 if(!ST)return h+'<div class="card">'+loading()+"</div>";
 var n=ST.net||{},c=conf()||{},R=NET,syn=R&&typeof R.syn_recv==="number"?R.syn_recv:null;
 if(n.flood||(syn!==null&&syn>=40)){
  h+='<div class="banner bad"><b>'+tx("flood_now")+"</b><div>"+tx("flood_tips")+"</div>";
  var src=(R&&R.syn_sources)||[];
  if(src.length)h+=netBtn("flood",fill(t("block_syn"),src.length,""),"red");
  h+="</div>";
 }
 h+='<div class="card">'+sw("s_net","net_guard",c.net_guard)+"</div>";
 h+='<div class="card" id="ip"><h2>'+tx("ip_title")+"</h2>";
 if(!R)h+=loading();
 else if(R.vpn)h+='<div class="banner okb">'+esc(fill(t("ip_ok"),(R.vpn_names||[]).join(", "),""))+"</div>";
 else h+='<div class="banner bad">'+tx("ip_bad")+"</div>";
 h+=warpBox()+'<ul class="tips">'+t("ip_tips")+"</ul></div>";
 function meter(v,k){return '<div class="meter"><div class="v">'+esc(v)+'</div><div class="k">'+tx(k)+"</div></div>";}
 h+='<div class="card" id="live"><h2>'+tx("live")+'</h2><div class="meters">'+meter(Math.round(Number(n.recv_pps)||0).toLocaleString(loc()),"in_pps")+meter(Math.round(Number(n.sent_pps)||0).toLocaleString(loc()),"out_pps")+meter(syn===null?"…":syn.toLocaleString(loc()),"syn")+"</div></div>";
 if(!R)return h;
 if(R.windows){
  // An empty profile table means the firewall could not be read: shown as
  // unknown, never as off.
  var fw=R.firewall&&typeof R.firewall==="object"?Object.keys(R.firewall):[];
  h+='<div class="card" id="fw"><h2>'+tx("fw_title")+"</h2>"+(!fw.length?'<div class="m">'+tx("unk")+"</div>":R.firewall_ok?'<div class="good">'+tx("fw_on")+"</div>":'<div class="btns">'+netBtn("firewall",t("fw_fix"),"pri")+'</div><div class="bad">'+tx("fw_off")+"</div>")+"</div>";
  var ports=R.ports||[];
  h+='<div class="card" id="ports"><h2>'+tx("ports_title")+"</h2>";
  if(!ports.length)h+='<div class="good">'+tx("ports_none")+"</div>";
  ports.forEach(function(p){
   h+='<div class="row" data-port="'+esc(p.port)+'"><span class="tx"><b>'+esc(p.port)+"</b> "+esc(he?p.he:p.en)+'<div class="m small">'+ltr(p.proc)+"</div>"+(p.blocked?'<div class="good small">✓ '+tx("port_blocked")+'</div><div class="m small">'+tx("port_still")+"</div>":"")+"</span>"+(p.blocked?netBtn("unblock_port",t("unblock"),"",p.port):netBtn("port",t("block"),"red",p.port))+"</div>";
  });
  h+="</div>";
  var dns=R.dns||[];
  h+='<div class="card" id="dns"><h2>'+tx("dns_title")+'</h2><div class="btns">'+(R.safe_dns?netBtn("dns_off",t("dns_reset")):netBtn("dns_on",t("dns_btn"),"pri"))+"</div>"+(R.safe_dns?'<div class="good">'+tx("dns_on")+"</div>":'<div class="warn">'+tx("dns_off")+"</div>");
  dns.forEach(function(d){h+='<div class="m small">'+ltr(d.iface)+": "+ltr((d.servers||[]).join(", "))+"</div>";});
  h+="</div>";
 }
 var hosts=R.hosts||[];
 h+='<div class="card" id="hosts"><h2>'+tx("hosts_title")+"</h2>"+(hosts.length?'<div class="btns">'+netBtn("hosts",t("hosts_fix"),"pri")+"</div>":"");
 if(!hosts.length)h+='<div class="good">'+tx("hosts_ok")+"</div>";
 else{
  var redir=hosts.some(function(x){return !x.block;});
  h+='<div class="'+(redir?"bad":"warn")+'">'+tx("hosts_bad")+"</div>";
  hosts.forEach(function(x){h+='<div class="small">'+ltr(x.domain)+" → "+(x.block?tx("blocked"):tx("redirect")+" "+ltr(x.ip))+"</div>";});
 }
 h+="</div>";
 var conns=R.conns||[];
 if(conns.length){
  h+='<div class="card" id="conns"><h2>'+tx("conn_title")+'</h2><table class="tb"><thead><tr><th>'+tx("conn_proc")+"</th><th>"+tx("conn_n")+"</th><th>"+tx("conn_r")+"</th><th>"+tx("conn_act")+"</th></tr></thead><tbody>";
  conns.forEach(function(x){
   h+='<tr data-pid="'+esc(x.pid)+'"><td><b>'+ltr(x.proc)+'</b><div class="m small">'+ltr((x.addrs||[]).join(", "))+"</div></td><td>"+esc(x.count)+"</td><td>"+esc(x.remotes)+'</td><td><button type="button" class="btn sm red" data-a="killpid" data-pid="'+esc(x.pid)+'" data-proc="'+esc(x.proc)+'">'+tx("conn_stop")+"</button>"+((x.addrs||[]).length?(netAvail("blockips")?'<button type="button" class="btn sm" data-a="blockips" data-pid="'+esc(x.pid)+'">'+tx("conn_block")+"</button>":'<button type="button" class="btn sm" disabled title="'+tx("na_sys")+'">'+tx("conn_block")+'</button><span class="m small na">'+tx("na_sys")+"</span>"):"")+"</td></tr>";
  });
  h+="</tbody></table></div>";
 }
 return h+'<div class="btns nfoot"><button type="button" class="btn sm" data-a="netref"'+(NETREF?" disabled":"")+">"+tx("refresh")+'</button><span class="m small">'+ltr(R.updated&&!/^0001-/.test(R.updated)?when(R.updated):"")+"</span></div>";
}
function vQ(){
 var h=head("nav_q","q_sub");
 if(QL===null)return h+'<div class="card">'+loading()+"</div>";
 if(!QL.length)return h+'<div class="card m" id="qempty">'+tx("qempty")+"</div>";
 QL.forEach(function(it){
  var id=' data-id="'+esc(it.id)+'"';
  h+='<div class="card qi"'+id+">"+pathLine(it.orig)+'<div class="m small">'+ltr(it.time)+' · <span class="hash">'+ltr(String(it.sha256||"").slice(0,16)+"…")+"</span></div>"+(it.pending?'<div class="warn small">'+tx("q_pending")+"</div>":"")+'<div class="btns" style="margin-top:10px">';
  if(it.pending)h+='<button type="button" class="btn sm red" data-a="qforce"'+id+">"+tx("q_force")+"</button>";
  h+='<button type="button" class="btn sm" data-a="restore"'+id+">"+tx("restore")+'</button><button type="button" class="btn sm red" data-a="del"'+id+">"+tx("del")+"</button></div></div>";
 });
 return h;
}
function vHist(){
 var h='<div class="hd"><h1>'+tx("nav_hist")+'</h1><button type="button" class="btn sm" data-a="hclear">'+tx("hclear")+"</button></div>";
 if(HL===null)return h+'<div class="card">'+loading()+"</div>";
 if(!HL.length)return h+'<div class="card m" id="hempty">'+tx("hempty")+"</div>";
 HL.forEach(function(e){
  var v=e.verdict==="dangerous"?"dangerous":"suspicious",sk="hsrc_"+e.source;
  var src=Object.prototype.hasOwnProperty.call(S.en,sk)?t(sk):String(e.source||"");
  h+='<div class="card hi"><div class="top">'+chip(v,t(v))+'<span class="tag">'+esc(e.score)+'</span><span class="tag gold">'+esc(src)+"</span></div>"+pathLine(e.path)+'<div class="m small">'+ltr(e.time)+"</div></div>";
 });
 return h;
}
function vSet(){
 var h=head("nav_set","set_sub");
 var c=conf();
 if(!c)return h+'<div class="card">'+loading()+"</div>";
 h+='<div class="card"><h2>'+tx("perm_title")+'</h2><p class="m small" style="margin:0 0 4px">'+tx("perm_sub")+"</p>"+sw("s_auto","autostart",c.autostart)+sw("s_ctx","context_menu",c.context_menu!==false)+sw("s_bg","background",c.background)+sw("s_cloud","cloud",c.cloud)+sw("s_notify","notify",c.notify)+"</div>";
 h+='<div class="card">'+sw("s_protect","protect",c.protect)+sw("s_steal","stealer",c.stealer)+sw("s_net","net_guard",c.net_guard)+sw("s_autoq","auto_q",c.auto_q)+sw("s_def","defender",c.defender)+"</div>";
 h+='<div class="card"><h2>'+tx("sched_title")+'</h2><p class="m small" style="margin:0 0 4px">'+tx("sched_sub")+"</p>"+
  sel("s_sched","schedule",c.schedule||"off",[["off","sch_off"],["daily","sch_daily"],["weekly","sch_weekly"]])+
  sel("s_schmode","sched_mode",c.sched_mode||"quick",[["quick","quick"],["full","full"]])+
  sw("s_usb","usb_scan",c.usb_scan!==false)+'<div class="btns" style="margin-top:8px"><button type="button" class="btn" data-a="export">'+tx("exp_btn")+"</button></div></div>";
 h+='<div class="card" id="vtc"><div class="hd"><h2>'+tx("vt_title")+"</h2>"+(c.vt_key?'<span class="chip okc" id="vton">'+tx("vt_on")+"</span>":"")+'</div><p class="m small" style="margin:0">'+tx("vt_sub")+' <a href="#" data-a="vtjoin">'+tx("vt_get")+'</a></p><div class="vtrow"><input id="vtkey" class="inp" type="password" autocomplete="off" autocapitalize="off" spellcheck="false" placeholder="VirusTotal API key" value="'+esc(c.vt_key)+'"><button type="button" class="btn" data-a="vtsave">'+tx("vt_save")+"</button></div></div>";
 h+=exclCard(c);
 h+='<div class="card"><h2>'+tx("uninst")+'</h2><p class="m small" style="margin:0 0 10px">'+tx("uninst_d")+'</p><button type="button" class="btn red" data-a="uninst">'+tx("uninst")+"</button></div>";
 return h+'<div class="card mute">'+tx("about")+"</div>";
}
// The user's exclusions: three lists edited one rule per line, saved with
// the rest of the settings, and a check that names the rule hiding a path.
function exclCard(c){
 var x=c.exclusions||{},d=EXD||{folders:(x.folders||[]).join("\n"),files:(x.files||[]).join("\n"),extensions:(x.extensions||[]).join("\n")};
 function area(k,lab){return '<label class="exl"><b>'+tx(lab)+'</b><textarea id="ex_'+k+'" class="inp" dir="ltr" rows="3" spellcheck="false" autocomplete="off">'+esc(d[k])+"</textarea></label>";}
 var h='<div class="card" id="excl"><h2>'+tx("ex_title")+'</h2><p class="m small" style="margin:0 0 4px">'+tx("ex_sub")+'</p><p class="m small" id="exnamed" style="margin:0 0 8px">'+tx("ex_named")+"</p>";
 h+=area("folders","ex_folders")+area("files","ex_files")+area("extensions","ex_exts");
 h+='<div class="btns" style="margin-top:8px"><button type="button" class="btn" data-a="exsave">'+tx("ex_save")+"</button></div>";
 h+='<div class="vtrow"><input id="excheck" class="inp" dir="ltr" type="text" spellcheck="false" autocomplete="off" placeholder="'+(onLinux()?"/home/.../file":"C:\\Users\\...\\file.exe")+'" value="'+esc(EXP)+'"><button type="button" class="btn" data-a="excheck">'+tx("ex_check")+"</button></div>";
 if(EXC){
  var r=EXC.res;
  h+='<div class="small" id="exres" style="margin-top:6px">'+(!r.excluded?'<span class="good">'+tx("ex_no")+"</span>":r.kind==="builtin"?'<span class="warn">'+tx("ex_builtin")+"</span>":'<span class="warn">'+tx("ex_yes")+" "+tx("ex_k_"+r.kind)+" "+ltr(r.rule)+"</span>")+"</div>";
 }
 return h+"</div>";
}
function exclDraft(){
 var o={};
 ["folders","files","extensions"].forEach(function(k){var el=$("ex_"+k);o[k]=el?el.value:"";});
 return o;
}
function exclLines(v){return String(v||"").split("\n").map(function(l){return l.trim();}).filter(function(l){return l;});}
var VIEWS={dash:vDash,scan:vScan,rt:vRt,steal:vSteal,net:vNet,q:vQ,hist:vHist,set:vSet};

function draw(){
 if(ended)return;
 var ae=document.activeElement;
 if(ae&&ae.id==="vtkey")return;
 // A rule or a path being typed is not redrawn under the user.
 if(ae&&(ae.id==="excheck"||String(ae.id).indexOf("ex_")===0))return;
 var pi=$("path"),ki=$("vtkey");
 var pv=pi?pi.value:null,kv=ki?ki.value:null;
 var pf=!!(pi&&ae===pi),ss=pf?pi.selectionStart:0,se=pf?pi.selectionEnd:0;
 var s=nav();
 if(s!==lastSide){$("side").innerHTML=s;lastSide=s;}
 var m=VIEWS[cur]();
 if(m!==lastMain){
  $("main").innerHTML=m;lastMain=m;
  var np=$("path"),nk=$("vtkey");
  if(np&&pv!==null){np.value=pv;if(pf){np.focus();try{np.setSelectionRange(ss,se);}catch(e){}}}
  if(nk&&kv!==null)nk.value=kv;
 }
}
function poll(){
 if(ended)return Promise.resolve();
 var sent=saveGen;
 return api("status").then(function(j){
  if(!j||typeof j!=="object")return;
  // An answer that left before a save began, or while one is in flight,
  // carries an older record than the page's own.
  if((saving||sent!==saveGen)&&ST&&ST.settings)j.settings=ST.settings;
  ST=j;
  var pi=$("path");
  if(cur==="scan"&&pi&&document.activeElement===pi)return;
  draw();
 },function(){});
}
function items(j){return j&&Array.isArray(j.items)?j.items:[];}
// Each load supersedes the ones before it: an answer that left before a
// later load (a list read before a change the later one shows) is dropped.
var loads=0;
function loadTab(){
 var tab=cur,n=++loads;
 function keep(f){return function(j){if(n===loads&&j&&typeof j==="object"){f(j);draw();}};}
 var ig=function(){};
 if(tab==="scan")api("extensions").then(keep(function(j){EXT=items(j);}),ig);
 else if(tab==="rt"){api("autoruns").then(keep(function(j){AR=items(j);}),ig);api("defender").then(keep(function(j){DF=j;}),ig);}
 else if(tab==="steal")api("stealer").then(keep(function(j){STL=j;}),ig);
 else if(tab==="net"){api("net").then(keep(function(j){NET=j;}),ig);api("warp").then(keep(function(j){WS=j;}),ig);}
 else if(tab==="q")api("qlist").then(keep(function(j){QL=items(j);}),ig);
 else if(tab==="hist")api("history").then(keep(function(j){HL=items(j);}),ig);
}
function slow(){
 if(ended)return;
 var ig=function(){};
 if(cur==="net"){
  api("net").then(function(j){if(j&&typeof j==="object"){NET=j;draw();}},ig);
  if(WS&&WS.installing)api("warp").then(function(j){if(j&&typeof j==="object"){WS=j;draw();}},ig);
 }else if(cur==="rt"&&DF&&DF.job){
  api("defender").then(function(j){if(j&&typeof j==="object"){DF=j;draw();}},ig);
 }
}
function endScreen(k){
 ended=true;
 timers.forEach(clearInterval);
 document.body.innerHTML='<div class="end"><h1>Kestrane</h1><p>'+tx(k)+"</p></div>";
}

// --- actions -----------------------------------------------------------
function startScan(body,after){
 api("scan",body).then(function(r){after(r||{});poll();},function(e){toast(errText(e));poll();});
}
function quarantineAct(b){
 api("quarantine",{Path:b.getAttribute("data-path")}).then(function(r){
  if(r&&r.ok){toast(t(r.pending?"q_pend_toast":"ok_done"));done(b);}
  // The file is no longer there: nothing is left to do for this event.
  else if(r&&r.error==="gone"){toast(t("ok_done"));done(b);}
  else toast((r&&r.error)||"error");
  // The quarantine tab, opened while the move went on, lists it now.
  if(cur==="q")reloadTab();
  poll();
 },function(e){toast(errText(e));poll();});
}
function okThenDone(b){return function(r){if(r&&r.ok)done(b);else{if(r&&r.error)toast(r.error);poll();}};}
function fix(code){
 var sets={protect:"protect",stealer:"stealer",netguard:"net_guard",autostart:"autostart"};
 if(sets[code])saveSet(sets[code],true);
 else if(code==="firewall"||code==="hosts")elev("net/action",{Act:code,Port:0},poll);
 else if(code==="defender")elev("net/action",{Act:"defender",Port:0},function(){api("net?refresh=1").then(function(j){NET=j;poll();},poll);});
 else if(code==="discord")go("steal");
 else if(code==="ports"||code==="vpn")go("net");
 else go("set");
}
function reloadTab(){loadTab();}
var ACTS={
 go:function(b){go(b.getAttribute("data-tab"));},
 lang:function(){
  he=!he;
  try{localStorage.setItem("ksl",he?"he":"en");}catch(e){}
  setDir();draw();
 },
 quit:function(){
  if(!confirm(t("quitc")))return;
  api("quit",{}).then(function(){endScreen("bye");},function(e){toast(errText(e));});
 },
 fix:function(b){fix(b.getAttribute("data-code"));},
 kill:function(b){
  api("kill",{ID:Number(b.getAttribute("data-ev"))}).then(function(r){toast(r&&r.ok?t("ok_done"):r&&r.error==="the program is no longer running"?t("kill_gone"):(r&&r.error)||"error");poll();},function(e){toast(errText(e));poll();});
 },
 q:quarantineAct,
 ardis:function(b){elev("autoruns/disable",{Key:b.getAttribute("data-key")},function(r){if(r.ok)done(b);if(cur==="rt")reloadTab();});},
 arok:function(b){api("autoruns/approve",{Key:b.getAttribute("data-key")}).then(function(r){okThenDone(b)(r);if(cur==="rt")reloadTab();},function(e){toast(errText(e));});},
 defrun:function(b){
  api("defender/run",{Kind:b.getAttribute("data-kind")}).then(function(r){if(r&&!r.ok)toast(r.error==="uac"?t("uac_fail"):(r.error||"error"));},function(e){toast(errText(e));})
   .then(function(){return api("defender");}).then(function(j){if(j&&typeof j==="object"){DF=j;draw();}},function(){});
 },
 arref:function(){AR=null;draw();api("autoruns?refresh=1").then(function(j){AR=items(j);draw();},function(e){AR=[];draw();toast(errText(e));});},
 rep:function(b){
  api("stealer/repair",{Path:b.getAttribute("data-path")}).then(function(r){
   toast(r&&r.ok?t("ok_done"):r&&r.error==="uac"?t("uac_fail"):(r&&r.error)||"error");
   if(r&&r.ok)done(b);
   if(cur==="steal")reloadTab();
  },function(e){toast(errText(e));});
 },
 extok:function(b){api("stealer/approve",{Browser:b.getAttribute("data-browser"),ID:b.getAttribute("data-id")}).then(function(r){okThenDone(b)(r);if(cur==="steal")reloadTab();},function(e){toast(errText(e));});},
 quick:function(){startScan({Mode:"quick"},function(){});go("scan");},
 full:function(){if(confirm(t("fullconfirm")))startScan({Mode:"full"},function(){});},
 scanstop:function(b){
  b.disabled=true;
  api("scan/stop",{}).then(function(){poll();},function(e){toast(errText(e));poll();});
 },
 folder:function(){
  var p=($("path")&&$("path").value||"").trim();
  if(!p)return;
  startScan({Mode:"folder",Path:p},function(r){if(!r.ok)toast("Folder not found");});
 },
 vt:function(b){window.open(VT_FILE+encodeURIComponent(b.getAttribute("data-hash")||""),"_blank","noopener");},
 vtjoin:function(){window.open(VT_JOIN,"_blank","noopener");},
 netact:function(b){elev("net/action",{Act:b.getAttribute("data-act"),Port:Number(b.getAttribute("data-port"))||0},function(){api("net?refresh=1").then(function(j){NET=j;draw();},function(){});});},
 blockips:function(b){
  var pid=Number(b.getAttribute("data-pid")),row=((NET&&NET.conns)||[]).filter(function(x){return x.pid===pid;})[0];
  if(!row||!confirm(t("conn_blockc")))return;
  api("net/action",{Act:"blockips",Port:0,IPs:row.addrs||[]}).then(function(r){
   toast(r&&r.ok?t("ok_done"):r&&r.error==="uac"?t("uac_fail"):errMsg((r&&r.error)||"error"));
  },function(e){toast(errText(e));});
 },
 warpconn:function(){WBUSY=true;draw();warpAct("warp/connect");},
 warpdisc:function(){warpAct("warp/disconnect");},
 warpinst:function(){
  api("warp/install",{}).then(function(r){if(r&&!r.ok)toast(errMsg(r.error||"error"));api("warp").then(function(j){if(j&&typeof j==="object"){WS=j;draw();}},function(){});},function(e){toast(errText(e));});
 },
 hub:function(b){window.open(HUB+(b.getAttribute("data-path")||""),"_blank","noopener");},
 netref:function(){
  NETREF=true;draw();
  var back=function(){NETREF=false;draw();};
  api("net?refresh=1").then(function(j){if(j&&typeof j==="object")NET=j;back();},function(e){toast(errText(e));back();});
 },
 killpid:function(b){
  if(!confirm(fill(t("conn_stopc"),b.getAttribute("data-proc")||"","")))return;
  api("killpid",{PID:Number(b.getAttribute("data-pid"))}).then(function(r){
   toast(r&&r.ok?t("ok_done"):r&&r.error==="uac"?t("uac_fail"):(r&&r.error)||"error");
   api("net").then(function(j){if(j&&typeof j==="object"){NET=j;draw();}},function(){});
  },function(e){toast(errText(e));});
 },
 qforce:function(b){elev("qforce",{ID:b.getAttribute("data-id")},reloadTab);},
 restore:function(b){
  api("qrestore",{ID:b.getAttribute("data-id")}).then(function(r){if(!r||!r.ok)toast((r&&r.error)||"error");reloadTab();},function(e){toast(errText(e));});
 },
 del:function(b){
  if(!confirm(t("delc")))return;
  api("qdelete",{ID:b.getAttribute("data-id")}).then(function(r){if(!r||!r.ok)toast((r&&r.error)||"error");reloadTab();},function(e){toast(errText(e));});
 },
 hclear:function(){
  api("history/clear",{}).then(function(r){if(r&&r.ok){HL=[];draw();}else toast((r&&r.error)||"error");},function(e){toast(errText(e));});
 },
 export:function(){
  api("report/export",{}).then(function(r){toast(r&&r.ok?t("exp_ok")+" "+(r.path||""):(r&&r.error)||"error");},function(e){toast(errText(e));});
 },
 exsave:function(){
  var d=exclDraft(),v={folders:exclLines(d.folders),files:exclLines(d.files),extensions:exclLines(d.extensions)};
  EXD=null;
  saveSet("exclusions",v,function(){toast(t("ex_saved"));});
 },
 excheck:function(){
  var p=($("excheck")&&$("excheck").value||"").trim();
  if(!p)return;
  EXD=exclDraft();
  EXP=p;
  api("exclusions/check",{Path:p}).then(function(r){if(r&&typeof r==="object"){EXC={path:p,res:r};var el=$("excheck");if(el)el.blur();draw();}},function(e){toast(errText(e));});
 },
 vtsave:function(){
  var c=conf(),k=($("vtkey")&&$("vtkey").value||"").trim();
  if(!c)return;
  if(k&&k!==VT_SHOWN&&!/^[a-fA-F0-9]{64}$/.test(k)){toast(t("vt_bad"));return;}
  // Saved like every other setting, so a switch changed before the next
  // poll sends the new key along instead of the old copy's.
  var el=$("vtkey");if(el)el.blur();
  saveSet("vt_key",k,function(){toast(t("vt_ok"));});
 },
 uninst:function(){
  if(!confirm(t("uninstc")))return;
  api("uninstall",{}).then(function(r){if(r&&r.ok)endScreen("uninst_done");else toast((r&&r.error)||"error");},function(e){toast(errText(e));});
 }
};
document.addEventListener("click",function(ev){
 var b=ev.target.closest("[data-a]");
 if(!b||b.disabled)return;
 ev.preventDefault();
 var f=ACTS[b.getAttribute("data-a")];
 if(f)f(b);
});
document.addEventListener("change",function(ev){
 var el=ev.target,k=el.getAttribute&&el.getAttribute("data-set");
 if(!k)return;
 saveSet(k,el.type==="checkbox"?el.checked:el.value);
});
// Unsaved rules and the path to check outlive the redraws of each poll.
document.addEventListener("input",function(ev){
 var id=ev.target&&ev.target.id;
 if(id==="excheck")EXP=ev.target.value;
 else if(id&&id.indexOf("ex_")===0)EXD=exclDraft();
});
document.addEventListener("keydown",function(ev){
 if(ev.key!=="Enter")return;
 if(ev.target.id==="path")ACTS.folder();
 else if(ev.target.id==="vtkey")ACTS.vtsave();
 else if(ev.target.id==="excheck")ACTS.excheck();
});

// --- start -------------------------------------------------------------
var want=qs.get("tab"),stored=null;
try{stored=localStorage.getItem("kstab");}catch(e){}
cur=TABS.indexOf(want)>=0?want:TABS.indexOf(stored)>=0?stored:"dash";
setDir();
draw();
poll();
loadTab();
timers.push(setInterval(poll,1500));
timers.push(setInterval(slow,5000));
