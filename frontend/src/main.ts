import './style.css';
import { initConnect, showConnect } from './connect/connect';
import { initConvert } from './convert/convert';
import { start } from './shell/app';

initConnect();
initConvert();
void start({ showConnect: (seed) => void showConnect(seed) });
